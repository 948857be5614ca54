#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kvz::bench {

// An RPC server on 127.0.0.1 that answers every call with its own argument, built so that it is
// never the slowest part of a measurement: one blocking thread per connection reads whatever the
// socket holds, answers every complete call in that buffer with one write, and reads again. The
// answer [0, argument] is made from the request body [argument] by replacing its first byte with
// the two bytes of a two-element array header and a zero, so the argument is neither decoded nor
// re-encoded. Heartbeats (frames without a body) are ignored.
//
// Threads: an accept thread of its own and one thread per connection. Ownership: owned by its
// program; the destructor closes every socket and joins every thread. The constructor throws
// std::system_error when it cannot listen.
class RpcEchoServer {
  public:
    explicit RpcEchoServer(std::uint16_t port = 0);
    ~RpcEchoServer();
    RpcEchoServer(const RpcEchoServer&) = delete;
    RpcEchoServer& operator=(const RpcEchoServer&) = delete;

    std::uint16_t port() const { return m_port; }

  private:
    void acceptLoop();
    void serve(int fd);

    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::vector<int> m_connections;
    std::vector<std::thread> m_threads;
    std::thread m_acceptor;
};

}  // namespace kvz::bench
