#pragma once

// When the link's threads poll instead of sleeping. On loopback an answer often comes within tens
// of microseconds, and waking a sleeping thread costs most of a round trip, so both the I/O thread
// and a waiting caller keep their core busy for a short window where that pays. Every window and
// gap that decides it is here, with the measurements that chose it (rpc_bench, see
// bench/README.md, on the shared 15-core development machine).
//
// The I/O thread, after its last handler:
// - keeps polling for io_short_window (50 us) before it blocks, so an answer or a new call that
//   comes within it is handled without a wake-up;
// - while calls come close together (their smoothed gap at most close_call_gap, 150 us: one caller
//   calling again and again, as an HTTP client on one connection does) it polls for
//   io_long_window (200 us), which spans the gap to the next call. A link with sparse calls stays
//   on the short window and does not keep a core busy.
// A caller waiting for its result:
// - polls its future for caller_window (40 us) before it sleeps, but only when it is the only
//   caller waiting (callers that wait together would only take cores from the I/O thread, and the
//   batching hides their wake-ups anyway), and only when the link answered something within
//   busy_link_window (200 us). On a link that has been quiet the I/O thread and the server must
//   wake up first, the answer comes after the window, and a caller that keeps its core busy
//   meanwhile only makes those wake-ups slower: a call after 1 ms of silence took about 190 us
//   with the poll and 75 to 105 us without, while the back-to-back figures stayed the same.
// With these windows a 2-byte call takes about 1.3 times the raw ping-pong of a plain blocking
// socket.
//
// The switch: polling_enabled, from the build option MRP_RPC_POLLING (on unless set OFF). Off,
// every window is zero: the I/O thread blocks as soon as it has nothing to do and callers sleep on
// their futures at once, for machines where a busy core costs more than a wake-up.
//
// Threads: constants and pure functions, used by callers' threads and the I/O thread. The
// call_gap_meter belongs to the I/O thread. Throws nothing.

#include <algorithm>
#include <chrono>

namespace kvz::rpc::poll_policy {

#if defined(MRP_RPC_POLLING) && !MRP_RPC_POLLING
constexpr bool polling_enabled = false;
#else
constexpr bool polling_enabled = true;
#endif

using clock = std::chrono::steady_clock;

constexpr std::chrono::microseconds io_short_window(polling_enabled ? 50 : 0);
constexpr std::chrono::microseconds io_long_window(polling_enabled ? 200 : 0);
constexpr std::chrono::microseconds close_call_gap(150);

constexpr std::chrono::microseconds caller_window(polling_enabled ? 40 : 0);
constexpr std::chrono::microseconds busy_link_window(200);

// How long the I/O thread polls after its last handler, given the smoothed gap between calls.
constexpr clock::duration io_window(clock::duration call_gap) {
    return call_gap <= close_call_gap ? clock::duration(io_long_window)
                                      : clock::duration(io_short_window);
}

// Whether a caller that starts waiting at `start` polls: alone, on a link that answered within
// busy_link_window.
inline bool caller_polls(bool alone, clock::time_point start, clock::time_point last_answer) {
    return polling_enabled && alone && start - last_answer < busy_link_window;
}

// The smoothed gap between calls that found the writer idle: a quarter of each new gap, each gap
// counted as at most one second. I/O thread only.
class call_gap_meter {
  public:
    void note_call(clock::time_point now) noexcept {
        gap = (3 * gap + std::min<clock::duration>(now - last, std::chrono::seconds(1))) / 4;
        last = now;
    }
    clock::duration value() const noexcept { return gap; }

  private:
    clock::time_point last{};
    clock::duration gap = std::chrono::seconds(1);
};

}  // namespace kvz::rpc::poll_policy
