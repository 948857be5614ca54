/*
 * Answers from fixed windows and the time since the last answer whether a thread polls and for how
 * long; it keeps no state, so callers pass in what they know.
 */
#include "rpc/poll_policy.h"

namespace kvz::rpc::poll_policy {

namespace {

#if defined(MRP_RPC_POLLING) && !MRP_RPC_POLLING
constexpr bool enabled = false;
#else
constexpr bool enabled = true;
#endif

constexpr std::chrono::microseconds io_window_length(enabled ? 50 : 0);

constexpr std::chrono::microseconds tight_call_gap(20);
constexpr std::chrono::microseconds reader_spin(enabled ? 50 : 0);

constexpr std::chrono::microseconds caller_window_length(enabled ? 40 : 0);
constexpr std::chrono::microseconds busy_link_window(200);

}  // namespace

bool polling_enabled() noexcept {
    return enabled;
}

clock::duration io_window(bool futures_awaited) noexcept {
    return futures_awaited ? clock::duration(io_window_length) : clock::duration::zero();
}

clock::time_point reader_spin_until(clock::time_point start,
                                    clock::time_point last_answer) noexcept {
    // An answer 15 us before start gives start + 50 us; at exactly 20 us the result is start,
    // which means no spin.
    return start - last_answer < tight_call_gap ? start + reader_spin : start;
}

bool caller_polls(bool first_waiter, clock::time_point start,
                  clock::time_point last_answer) noexcept {
    // An answer that came after start makes the difference negative, which counts as recent.
    return enabled && first_waiter && start - last_answer < busy_link_window;
}

clock::duration caller_window() noexcept {
    return caller_window_length;
}

}  // namespace kvz::rpc::poll_policy
