#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace kvz::test_support {

// A plain blocking echo server of the RPC link on 127.0.0.1 (a free port), written apart from the
// client and from rpc_test_server so that their faults do not cancel out: an accept thread and one
// thread per connection on blocking sockets (TCP_NODELAY). Each connection thread makes one
// blocking recv of whatever the socket holds, answers every complete frame in its buffer with one
// send of all those answers, and reads again. A call [argument] (a one-element array of str or
// bin) is answered with [0, argument], the very bytes of the argument; a heartbeat (call id 0,
// empty body) gets nothing.
//
// It checks every frame it receives: magic 39, frame type 0, and either a heartbeat or a call with
// a nonzero call id and a body of 1 to max_body_length bytes that is exactly one such array. A
// frame that breaks any of these counts as broken and its connection is closed at once; bytes of a
// frame that the peer left unfinished when it closed count as nothing. A connection's buffer is
// bounded by the longest frame the link carries.
//
// close_connections() closes every open connection now (a peer that closes the link now and then);
// the server goes on accepting.
//
// Threads: its own accept thread and connection threads; every public function may be called from
// any thread. Ownership: owned by the test, benchmark or soak run; the destructor shuts every
// socket down (which unblocks the threads) and joins every thread. Throws: the constructor
// std::system_error when it cannot listen or start its thread; nothing else.
class blocking_echo_server {
  public:
    blocking_echo_server();
    ~blocking_echo_server();
    blocking_echo_server(const blocking_echo_server&) = delete;
    blocking_echo_server& operator=(const blocking_echo_server&) = delete;

    const std::string& host() const { return host_text; }
    std::uint16_t port() const { return port_number; }

    // Shuts down every open connection; their threads then close them and end.
    void close_connections();

    std::size_t accepted() const;
    std::size_t frames_received() const;  // whole valid frames, heartbeats included
    std::size_t broken_frames() const;
    // Waits at most `timeout` until `count` connections were accepted, and says whether they were.
    bool wait_for_accepted(std::size_t count, std::chrono::milliseconds timeout);

  private:
    struct connection {
        int fd = -1;  // -1 once its thread closed it; guarded by mutex
        bool done = false;
        std::thread thread;
    };

    void accept_loop();
    void start_connection(int fd);
    void serve(connection& c);
    void finish(connection& c);
    void reap_finished();  // mutex held

    const std::string host_text = "127.0.0.1";
    int listener = -1;
    std::uint16_t port_number = 0;

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    std::list<connection> connections;  // guarded by mutex, like accepted_count
    std::size_t accepted_count = 0;
    std::atomic<std::size_t> frame_count{0};
    std::atomic<std::size_t> broken_count{0};

    std::thread acceptor;  // last: starts once everything it touches exists
};

}  // namespace kvz::test_support
