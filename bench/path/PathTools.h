#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

// Small helpers shared by the path benchmark programs.
namespace kvz::bench {

// Blocks SIGINT and SIGTERM in the calling thread (call it first in main, so every thread
// started later inherits the mask) and returns the set for waitForStop.
inline sigset_t blockStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

inline void waitForStop(const sigset_t& signals) {
    int signal = 0;
    sigwait(&signals, &signal);
}

// The value below which the fraction `q` of the samples lies (nearest rank); 0 when empty.
inline double quantile(std::vector<double> samples, double q) {
    if (samples.empty()) {
        return 0;
    }
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(rank, samples.size() - 1)];
}

inline double microsecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
}

// Announces a listening port on standard output, flushed, for the script that started us.
inline void announcePort(unsigned port) {
    std::printf("port %u\n", port);
    std::fflush(stdout);
}

}  // namespace kvz::bench
