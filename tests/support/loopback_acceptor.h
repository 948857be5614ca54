#pragma once

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace kvz::test_support {

// The I/O thread and listening socket that the loopback test servers share: a TCP acceptor on a
// loopback address (the first time on the given port or a free one, later on the same one) that
// hands every accepted socket, with TCP_NODELAY set, to `on_accept` on its own I/O thread, and can
// stop listening while keeping the port reserved (connects are then refused) and listen again. A
// receive buffer size other than 0 is set on the listening socket, so that every accepted
// connection starts with that buffer (and the window that goes with it) instead of the system's,
// which grows on its own.
//
// Threads: one internal I/O thread runs the acceptor and whatever the owner posts with run(); the
// public functions may be called from any thread, run() also from the I/O thread itself.
// Ownership: a member of the server that uses it, declared after the state `on_accept` touches; the
// server calls stop() first in its destructor. Throws: the constructor std::system_error when it
// cannot bind or listen.
class loopback_acceptor {
  public:
    using accept_handler = std::function<void(asio::ip::tcp::socket)>;

    loopback_acceptor(const asio::ip::address& address, bool listening, accept_handler on_accept,
                      int receive_buffer = 0, std::uint16_t port = 0);
    ~loopback_acceptor();
    loopback_acceptor(const loopback_acceptor&) = delete;
    loopback_acceptor& operator=(const loopback_acceptor&) = delete;

    asio::io_context& context() { return io; }
    std::uint16_t port() const { return port_number; }

    // Runs `action` on the I/O thread and returns when it has run.
    void run(const std::function<void()>& action);

    void stop_listening();
    void start_listening();

    // Closes the listening socket, runs `last` on the I/O thread (to close the connections) and
    // joins the thread. Idempotent.
    void stop(const std::function<void()>& last = {});

  private:
    void open(bool listening);
    void accept_next();

    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    asio::ip::address address;
    accept_handler on_accept;
    std::uint16_t port_number = 0;
    int receive_buffer_size = 0;
    std::uint64_t generation = 0;  // I/O thread only
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_guard;
    std::thread thread;
};

}  // namespace kvz::test_support
