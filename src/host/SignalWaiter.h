#pragma once

#include <signal.h>

namespace kvz::host {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread started after it, and
// ignores SIGPIPE (a closed socket or pipe is reported by the failing write instead). wait() then
// takes the next of the two signals synchronously, with sigwait, so nothing runs in a signal
// handler.
//
// Built by the Host on the main thread before any other thread exists; wait() is called on that
// thread. Throws nothing.
class SignalWaiter {
  public:
    SignalWaiter();
    SignalWaiter(const SignalWaiter&) = delete;
    SignalWaiter& operator=(const SignalWaiter&) = delete;
    ~SignalWaiter() = default;

    // Returns the signal number taken.
    int wait();

  private:
    sigset_t m_set;
};

}  // namespace kvz::host
