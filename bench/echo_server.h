#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kvz::bench {

// The benchmarks' own RPC server on 127.0.0.1, built so that it is never the bottleneck: one
// blocking thread per connection reads whatever the socket holds, answers every complete call in
// the buffer with one gather write ([0, argument], built by rewriting the request body's first
// byte, without decoding or copying the argument), and reads again. Heartbeats (frames without a
// body) get no answer. With answer = false it reads and answers nothing (for measuring pending
// calls). It listens on `port`, or on a free port when that is 0.
//
// Threads: its own accept thread and one thread per connection. Ownership: owned by the benchmark;
// the destructor closes every socket and joins every thread. Throws std::system_error when it
// cannot listen.
class echo_server {
  public:
    explicit echo_server(bool answer = true, std::uint16_t port = 0);
    ~echo_server();
    echo_server(const echo_server&) = delete;
    echo_server& operator=(const echo_server&) = delete;

    std::uint16_t port() const { return port_number; }

  private:
    void accept_loop();
    void serve(int fd);

    bool answering;
    int listener = -1;
    std::uint16_t port_number = 0;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<int> connections;
    std::vector<std::thread> threads;
    std::thread acceptor;
};

}  // namespace kvz::bench
