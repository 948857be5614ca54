/*
 * Runs an accept loop on a private I/O thread and funnels later changes to the socket through that
 * thread, so acceptor and generation need no lock. Each reopening or stop raises generation, which
 * makes a completion still queued from the earlier socket end its chain. The port chosen by the
 * first bind is kept for later ones.
 */
#include "support/loopback_acceptor.h"

#include <future>
#include <utility>

namespace kvz::test_support {

loopback_acceptor::loopback_acceptor(const asio::ip::address& where, bool listening,
                                     accept_handler handler, int receive_buffer, std::uint16_t port)
    : address(where),
      on_accept(std::move(handler)),
      port_number(port),
      receive_buffer_size(receive_buffer),
      work_guard(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          io.get_executor())) {
    open(listening);
    if (listening) {
        accept_next();
    }
    // Started last, so the setup above has the acceptor to itself.
    thread = std::thread([this] { io.run(); });
}

loopback_acceptor::~loopback_acceptor() {
    stop();
}

void loopback_acceptor::run(const std::function<void()>& action) {
    // Waiting on the I/O thread for its own queue would deadlock; without a thread, nothing would
    // run the posted work.
    if (io.get_executor().running_in_this_thread() || !thread.joinable()) {
        action();
        return;
    }
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    asio::post(io, [&] {
        action();
        done.set_value();
    });
    finished.wait();
}

void loopback_acceptor::stop_listening() {
    run([this] { open(false); });
}

void loopback_acceptor::start_listening() {
    // Builds on the bound, non-listening socket that open(false) leaves.
    run([this] {
        acceptor.listen();
        accept_next();
    });
}

void loopback_acceptor::stop(const std::function<void()>& last) {
    if (!thread.joinable()) {
        return;
    }
    run([&] {
        asio::error_code ignored;
        acceptor.close(ignored);
        ++generation;
        if (last) {
            last();
        }
    });
    work_guard.reset();
    io.stop();
    thread.join();
}

// Listening is a separate step from binding, so that the port stays reserved while connects are
// refused.
void loopback_acceptor::open(bool listening) {
    ++generation;
    // Assigning a new acceptor closes the old socket, freeing the port for the bind below.
    acceptor = asio::ip::tcp::acceptor(io);
    const asio::ip::tcp::endpoint endpoint(address, port_number);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    if (receive_buffer_size > 0) {
        acceptor.set_option(asio::socket_base::receive_buffer_size(receive_buffer_size));
    }
    acceptor.bind(endpoint);
    // With port 0 the system picks one, say 40000; the next open() then binds 40000 again.
    port_number = acceptor.local_endpoint().port();
    if (listening) {
        acceptor.listen();
    }
}

void loopback_acceptor::accept_next() {
    const std::uint64_t gen = generation;
    acceptor.async_accept([this, gen](const asio::error_code& ec, asio::ip::tcp::socket socket) {
        if (gen != generation || ec == asio::error::operation_aborted) {
            return;
        }
        if (!ec) {
            asio::error_code ignored;
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            on_accept(std::move(socket));
        }
        // Other accept errors also get here, so one failed connection doesn't end the loop.
        accept_next();
    });
}

}  // namespace kvz::test_support
