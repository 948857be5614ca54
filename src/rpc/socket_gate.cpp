/*
 * Counts the callers inside the gate under one mutex, so that close() can first refuse new ones
 * and then sleep until the last has left.
 */
#include "rpc/socket_gate.h"

#include <sys/socket.h>

namespace kvz::rpc {

void socket_gate::open(int descriptor, std::uint64_t gen) noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    fd = descriptor;
    generation = gen;
}

void socket_gate::close() noexcept {
    std::unique_lock<std::mutex> lock(mutex);
    if (fd < 0) {
        return;
    }
    ::shutdown(fd, SHUT_RDWR);  // a caller in poll() on it wakes up; its writes fail at once
    // Cleared before the wait, which releases the mutex: a caller that enters meanwhile must find
    // the gate closed, or users might not reach zero.
    fd = -1;
    left.wait(lock, [this] { return users == 0; });
}

socket_gate::pass socket_gate::enter() noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    if (fd < 0) {
        return {};
    }
    ++users;
    return {fd, generation};
}

void socket_gate::leave() noexcept {
    bool last = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        last = --users == 0;
    }
    if (last) {
        left.notify_all();
    }
}

}  // namespace kvz::rpc
