#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kvz::rpc {

// Lets callers' threads use the link's socket descriptor for a moment (a caller writing its own
// frame, the one waiting caller reading its own answer) without ever meeting a descriptor that
// has been closed, or reused by the next connection, under them.
//
// The I/O thread opens the gate with the descriptor of a link that is up and closes it before it
// closes the socket: close() shuts the socket down, which makes a caller that sleeps in poll()
// on it return at once, and waits until every caller has left. A caller enters, gets the
// descriptor and the generation of the link it belongs to, uses it only with non-blocking system
// calls or poll(), and leaves.
//
// Threads: open and close on the I/O thread, enter and leave on any thread; all state is guarded
// by one mutex. Owned by the link's shared state. Throws nothing.
class socket_gate {
  public:
    struct pass {
        int fd = -1;  // -1: the gate is closed, nothing to use
        std::uint64_t generation = 0;
        explicit operator bool() const { return fd >= 0; }
    };

    socket_gate() = default;
    socket_gate(const socket_gate&) = delete;
    socket_gate& operator=(const socket_gate&) = delete;

    void open(int fd, std::uint64_t generation) noexcept;
    // Shuts the descriptor down (when the gate was open) and waits until no caller uses it.
    void close() noexcept;

    // A pass for the open descriptor, or an empty one; a caller that got one must leave().
    pass enter() noexcept;
    void leave() noexcept;

  private:
    std::mutex mutex;
    std::condition_variable left;
    int fd = -1;
    std::uint64_t generation = 0;
    int users = 0;
};

}  // namespace kvz::rpc
