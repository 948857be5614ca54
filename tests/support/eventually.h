#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kvz::test_support {

// Polls `condition` until it holds or `timeout` passes; whether it held. For tests that wait for
// something another thread or process does, with a bound and no claim on how soon it comes.
// Runs on the test's thread.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace kvz::test_support
