#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kvz::rpc {

// The running counts of a link: how often it came up again and went down, the connect attempts
// that failed, and the frames and bytes it carried each way. A client keeps its own, or adds to
// counts that its owner shares between the clients it makes one after another (see
// rpc_client::share_counters), so that they run on across a restart.
//
// Threads: the I/O threads of the clients that share them add with relaxed atomics (no ordering is
// needed: each count stands alone); any thread may read them. Throws nothing.
struct link_counters {
    std::atomic<std::uint64_t> reconnections{0};    // the link came up, not for the first time
    std::atomic<std::uint64_t> failures{0};         // an up link went down
    std::atomic<std::uint64_t> attempts_failed{0};  // connect attempts that failed
    std::atomic<std::uint64_t> frames_sent{0};      // heartbeats included
    std::atomic<std::uint64_t> bytes_sent{0};       // headers included
    std::atomic<std::uint64_t> frames_received{0};
    std::atomic<std::uint64_t> bytes_received{0};

    static void add(std::atomic<std::uint64_t>& count, std::uint64_t n) {
        count.fetch_add(n, std::memory_order_relaxed);
    }
};

// A copy of a link's state and counts, taken at one moment (each field read on its own).
// A plain value.
struct link_stats {
    bool up = false;
    // When the link last came up or went down, or the client was made or shut down.
    std::chrono::steady_clock::time_point since{};
    std::size_t pending_calls = 0;
    std::uint64_t reconnections = 0;
    std::uint64_t failures = 0;
    std::uint64_t attempts_failed = 0;
    std::uint64_t frames_sent = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t frames_received = 0;
    std::uint64_t bytes_received = 0;
    // When the link last handed an answer to its caller (the clock's epoch before any).
    std::chrono::steady_clock::time_point last_answer{};
    // Why the link last went down or a connect attempt last failed ("Connection refused", "read
    // failed: End of file", "the client was shut down"); null before any failure.
    std::shared_ptr<const std::string> last_failure;
};

// The counts of `counters`, with the gauges (up, since, pending calls) left at their defaults.
inline link_stats read_counters(const link_counters& counters) {
    const auto get = [](const std::atomic<std::uint64_t>& c) {
        return c.load(std::memory_order_relaxed);
    };
    link_stats s;
    s.reconnections = get(counters.reconnections);
    s.failures = get(counters.failures);
    s.attempts_failed = get(counters.attempts_failed);
    s.frames_sent = get(counters.frames_sent);
    s.bytes_sent = get(counters.bytes_sent);
    s.frames_received = get(counters.frames_received);
    s.bytes_received = get(counters.bytes_received);
    return s;
}

}  // namespace kvz::rpc
