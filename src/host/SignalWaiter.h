#pragma once

#include <signal.h>

#include <chrono>

namespace kvz::host {

// Blocks SIGINT, SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2 in the calling thread, and so in every
// thread started after it, and ignores SIGPIPE (a closed socket or pipe is reported by the failing
// write instead). wait() then takes the next of these signals synchronously, with sigwait, so
// nothing runs in a signal handler; a service manager's reload (SIGHUP) or a stray SIGUSR1 or
// SIGUSR2 can thus no longer end the process, which is what their default action would do.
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
    // The signal number taken within the timeout, or 0 when none came.
    int waitFor(std::chrono::milliseconds timeout);

    // Whether the signal asks the host to stop (SIGINT, SIGTERM).
    static bool stops(int signal);
    // "SIGHUP" and the like, for the log.
    static const char* name(int signal);

  private:
    sigset_t m_set;
};

}  // namespace kvz::host
