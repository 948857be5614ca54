#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "sim/FrameResponder.h"

namespace kvz::sim {

class ReplayService;
class SimSession;

// One run of the simulator's TCP server: the listening socket, the I/O threads and the sessions
// of the connected clients. Binding and starting happen in the constructor, the orderly stop in
// the destructor.
//
// Created and destroyed by SmaSimulator on its owner's thread; everything else runs on the I/O
// threads. The acceptor and each session run on their own strand, so a session's frames are
// handled one after another. The constructor throws std::system_error when it cannot bind.
class SimServer {
  public:
    SimServer(ReplayService& service, const asio::ip::tcp::endpoint& endpoint, std::size_t threads);
    ~SimServer();  // closes the acceptor and every session, then joins the threads
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    unsigned short port() const { return m_port; }

  private:
    void listen(const asio::ip::tcp::endpoint& endpoint);
    void doAccept();
    void onAccept(std::error_code error, asio::ip::tcp::socket socket);
    void pauseAccepting();
    void closeAll();

    FrameResponder m_responder;
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    asio::ip::tcp::acceptor m_acceptor;
    asio::steady_timer m_acceptPause;  // on the acceptor's strand
    unsigned short m_port = 0;

    std::vector<std::weak_ptr<SimSession>> m_sessions;  // used on the acceptor's strand only

    std::vector<std::thread> m_threads;
};

}  // namespace kvz::sim
