#pragma once

#include <cstdint>
#include <vector>

namespace kvz::test_support {

// A loopback port (127.0.0.1) whose connects neither succeed nor fail, as with a server behind a
// firewall that drops packets: its listen queue is filled once and never drained, so the kernel
// drops every further connection request without answering.
//
// Threads: any. Ownership: owned by the test; the destructor closes every socket.
// Throws: the constructor std::system_error when a socket call fails.
class unanswered_port {
  public:
    unanswered_port();
    ~unanswered_port();
    unanswered_port(const unanswered_port&) = delete;
    unanswered_port& operator=(const unanswered_port&) = delete;

    std::uint16_t port() const { return port_number; }

  private:
    int listener = -1;
    std::vector<int> fillers;
    std::uint16_t port_number = 0;
};

}  // namespace kvz::test_support
