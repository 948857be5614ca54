#pragma once

#include <chrono>
#include <cstdint>

#include "support/tcp_stream.h"

namespace kvz::fuzz {

// A listening socket on 127.0.0.1 at a free port, kept for the life of a fuzzing process so that
// each execution costs a connect, not a bind.
//
// Used by one thread at a time; owns its descriptor. The constructor aborts the process (through
// fuzz_failure) when it cannot listen, since no execution could run.
class tcp_listener {
  public:
    tcp_listener();
    ~tcp_listener();
    tcp_listener(const tcp_listener&) = delete;
    tcp_listener& operator=(const tcp_listener&) = delete;

    std::uint16_t port() const { return port_; }

    // The next connection accepted before the deadline, or an invalid stream.
    tcp_stream accept(tcp_stream::clock::time_point deadline);

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace kvz::fuzz
