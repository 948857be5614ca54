#include "host/SignalWaiter.h"

#include <pthread.h>

#include <initializer_list>

namespace kvz::host {

SignalWaiter::SignalWaiter() {
    sigemptyset(&m_set);
    for (const int taken : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) {
        sigaddset(&m_set, taken);
    }
    // Threads inherit this mask when they are created; one started earlier would keep its own and
    // could still take a signal's default action.
    pthread_sigmask(SIG_BLOCK, &m_set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int SignalWaiter::wait() {
    int taken = 0;
    // sigwait returns an error number instead of a signal, so a failed call is repeated.
    while (sigwait(&m_set, &taken) != 0) {
    }
    return taken;
}

int SignalWaiter::waitFor(std::chrono::milliseconds timeout) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    const timespec limit{static_cast<time_t>(seconds.count()),
                         static_cast<long>((timeout - seconds).count() * 1000000)};
    const int taken = sigtimedwait(&m_set, nullptr, &limit);
    return taken > 0 ? taken : 0;
}

bool SignalWaiter::stops(int signal) {
    return signal == SIGINT || signal == SIGTERM;
}

const char* SignalWaiter::name(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
        case SIGHUP:
            return "SIGHUP";
        case SIGUSR1:
            return "SIGUSR1";
        case SIGUSR2:
            return "SIGUSR2";
        default:
            return "signal";
    }
}

}  // namespace kvz::host
