#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kvz::fault_test {

// An RPC server on 127.0.0.1 (a free port) for load under faults: it answers every call with
// [0, its argument] (so each answer can be told apart by the caller that made the call), and on
// command it stalls (stops reading the connection), answers out of order (each answer after its
// own random delay), closes the connection, writes raw bytes between answers, or stops listening
// and comes back on the same port. It records nothing per frame, so its memory stays flat under
// any load, and counts the calls whose function id does not belong to the RPC name their argument
// names in "op" (see misrouted()).
//
// Threads: one internal I/O thread runs everything; every public function may be called from any
// thread and has taken effect when it returns. Actions act on every open connection.
// Ownership: owned by the test; the destructor closes everything and joins the thread.
// Throws: the constructor std::system_error when it cannot listen.
class fault_server {
  public:
    explicit fault_server(std::uint32_t seed);
    ~fault_server();
    fault_server(const fault_server&) = delete;
    fault_server& operator=(const fault_server&) = delete;

    std::uint16_t port() const { return port_number; }

    void set_stalled(bool stalled);
    void set_shuffled(bool shuffled);
    void close_connections();
    void send_raw(const std::string& bytes);
    void stop_listening();
    void start_listening();

    std::uint64_t calls() const { return call_count.load(); }
    std::uint64_t misrouted() const { return misrouted_count.load(); }

  private:
    class session;

    template <typename Action>
    void run(Action action);
    void open_acceptor(bool listening);
    void accept_next();
    void forget_closed();

    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    std::uint16_t port_number = 0;
    std::uint64_t acceptor_generation = 0;  // I/O thread only, like everything below
    std::vector<std::shared_ptr<session>> sessions;
    bool stalled = false;
    bool shuffled = false;
    std::mt19937 random;
    std::atomic<std::uint64_t> call_count{0};
    std::atomic<std::uint64_t> misrouted_count{0};
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_guard;
    std::thread thread;
};

}  // namespace kvz::fault_test
