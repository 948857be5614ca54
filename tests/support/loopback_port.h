#pragma once

#include <cstdint>
#include <vector>

namespace kvz::test_support {

// Ports on 127.0.0.1 for tests and the tools that run programs on loopback.

// A TCP port that was free a moment ago: bound with port 0, read back, released. For programs
// that cannot be told to pick a port themselves. Throws std::system_error.
unsigned short freeLoopbackPort();

// A TCP socket listening with the given backlog at a free port, and that port; the caller owns the
// descriptor. Throws std::system_error.
int loopbackListener(int backlog, std::uint16_t& port);

// Whether something accepts TCP connections at the port now.
bool acceptsConnections(unsigned short port);

// A port whose connects neither succeed nor fail, as with a server behind a firewall that drops
// packets: its listen queue is filled once and never drained, so the kernel drops every further
// connection request without answering.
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
