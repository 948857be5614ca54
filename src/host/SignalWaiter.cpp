#include "host/SignalWaiter.h"

#include <pthread.h>

namespace kvz::host {

SignalWaiter::SignalWaiter() {
    sigemptyset(&m_set);
    sigaddset(&m_set, SIGINT);
    sigaddset(&m_set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &m_set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

int SignalWaiter::wait() {
    int taken = 0;
    while (sigwait(&m_set, &taken) != 0) {
    }
    return taken;
}

}  // namespace kvz::host
