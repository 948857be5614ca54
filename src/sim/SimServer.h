#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "sim/FrameResponder.h"
#include "sim/SimStrand.h"
#include "sim/SimUsage.h"
#include "sim/UsageGauges.h"

namespace kvz::sim {

class ReplayService;
class SimSession;

// One run of the simulator's TCP server: the listening socket, the I/O threads and the sessions
// of the connected clients. Binding and starting happen in the constructor, the orderly stop in
// the destructor. At limits::maxConnections open connections it stops accepting until one ends;
// clients beyond that wait in the kernel's listen backlog.
//
// Created and destroyed by SmaSimulator on its owner's thread; usage may be called from any
// thread; everything else runs on the I/O threads. The acceptor and each session run on a strand
// (SimStrand.h; strands come from a fixed pool, so several sessions may share one), so a
// session's frames are handled one after another. The constructor throws
// std::system_error when it cannot bind. An exception that reaches an I/O thread is logged and the
// thread goes on serving.
class SimServer {
  public:
    SimServer(ReplayService& service, const asio::ip::tcp::endpoint& endpoint, std::size_t threads);
    ~SimServer();  // closes the acceptor and every session, then joins the threads
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    unsigned short port() const { return m_port; }
    SimUsage usage() const { return m_gauges.snapshot(); }

  private:
    void runIo() noexcept;
    void listen(const asio::ip::tcp::endpoint& endpoint);
    void doAccept(std::size_t arriving = 0);  // `arriving`: accepted, not yet counted
    void onAccept(std::error_code error, SimSocket socket, std::uint64_t round);
    void startSession(SimSocket socket);
    void pauseAccepting();
    bool restartAccepting() noexcept;
    void closeAll();

    UsageGauges m_gauges;  // outlives the io_context, whose destruction may end the last sessions
    FrameResponder m_responder;
    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    SimAcceptor m_acceptor;
    SimTimer m_acceptPause;  // on the acceptor's strand
    unsigned short m_port = 0;

    // Used on the acceptor's strand only.
    std::vector<std::weak_ptr<SimSession>> m_sessions;
    std::uint64_t m_acceptRound = 0;  // counts restarts; only the current round accepts on

    std::vector<std::thread> m_threads;
};

}  // namespace kvz::sim
