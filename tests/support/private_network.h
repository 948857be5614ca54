#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

namespace kvz::test_support {

// A network of the test process's own, for faults that loopback alone cannot show: a fresh network
// namespace with only the loopback interface, in which nftables rules drop every TCP packet to or
// from chosen ports, as a network that loses everything would (a peer that crashed or lost power,
// a pulled cable, a firewall that drops). Nothing outside the process sees the namespace or its
// rules, and both go away with the process.
//
// Threads: enter() must run before the test starts any thread of its own: the namespace is that
// of the calling thread and of the threads and processes it starts afterwards. The other
// functions may be called from any thread. Ownership: owned by the test; the destructor removes
// its rules. Throws: the constructor, drop and restore std::runtime_error with nft's own words
// when a rule cannot be set; the destructor nothing.
class private_network {
  public:
    // Moves the process into a new network namespace and brings its loopback interface up; done
    // once, later calls give the first outcome. Returns "" when the namespace is ready, otherwise
    // why it cannot be had here (not root, unshare refused, nft missing or refused), for the test
    // to skip with.
    static std::string enter();

    // Creates this network's (empty) table of rules; enter() must have succeeded.
    private_network();
    ~private_network();
    private_network(const private_network&) = delete;
    private_network& operator=(const private_network&) = delete;

    // Drops every TCP packet to or from `port` from now on, in both directions and in every state
    // of a connection: connects get no answer and an open connection's data and acknowledgements
    // are lost.
    void drop(std::uint16_t port);

    // Lets every packet through again.
    void restore();
};

// The connect attempts to `port` on 127.0.0.1 that this process's sockets opened since the watch
// began are making: those of its sockets, not held when the watch was made, that wait for the
// answer to their SYN (state SYN-SENT in /proc/net/tcp or, for an IPv6 socket, /proc/net/tcp6).
// Sockets of other processes are left out, even those connecting to the same port, and so are the
// test's own earlier ones (a full listen queue's filler). Each socket counts once, by its inode:
// the kernel writes those tables a page at a time and goes on from a bucket and an offset into it,
// so that while other sockets come and go (a parallel test run) one read can list a socket twice,
// or miss it.
//
// Threads: any. Ownership: owned by the test. Throws: nothing (0 when the tables cannot be read).
class connect_watch {
  public:
    explicit connect_watch(std::uint16_t port);

    std::size_t in_flight() const;

  private:
    std::uint16_t port;
    std::set<std::string> held_before;  // inodes of the sockets the process held at the start
};

}  // namespace kvz::test_support
