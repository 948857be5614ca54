#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/loopback_acceptor.h"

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

    std::uint16_t port() const { return listener.port(); }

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

    void run(const std::function<void()>& action) { listener.run(action); }
    void on_accept(asio::ip::tcp::socket socket);
    void forget_closed();

    std::vector<std::shared_ptr<session>> sessions;  // I/O thread only, like the two flags
    bool stalled = false;
    bool shuffled = false;
    std::mt19937 random;
    std::atomic<std::uint64_t> call_count{0};
    std::atomic<std::uint64_t> misrouted_count{0};
    // Last, so that everything an accepted connection touches exists before the first one.
    test_support::loopback_acceptor listener;
};

}  // namespace kvz::fault_test
