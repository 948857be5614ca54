#pragma once

// When the link's threads poll instead of sleeping. On loopback an answer often comes within tens
// of microseconds, and waking a sleeping thread costs most of a round trip, so both the I/O thread
// and a waiting caller keep their core busy for a short window where that pays. Every window and
// gap that decides it is here, with the measurements that chose it (rpc_bench, see
// bench/README.md, on the shared 15-core development machine).
//
// The I/O thread, after its last handler, keeps polling for io_window (50 us) before it blocks,
// but only while some caller waits on its future for the I/O thread to hand it its answer (when
// several wait together, or one could not read its own): an answer or a new call that comes
// within the window is then handled without a wake-up. A caller alone in the link reads its answer
// off the socket itself and needs no I/O thread, so then the thread blocks at once and a link
// carrying one call after another keeps no core busy. (Before callers wrote their own frames and
// read their own answers, the I/O thread also polled for 200 us while calls came less than 150 us
// apart, to span the gap to the next call of an HTTP client on one connection; a 2-byte call took
// about 1.3 times the raw ping-pong, at the cost of a busy core for as long as calls came.)
// A caller reading its own answer sleeps in poll() on the socket, except when it calls again within
// tight_call_gap (20 us) of the link's last answer, as a loop of calls does: then the answer is due
// within a round trip, and it reads again without sleeping for up to reader_spin (50 us).
// A caller waiting on its future:
// - polls it for caller_window (40 us) before it sleeps, but only when it is the first to wait on
//   a future (the others would only take cores from the I/O thread, and the batching hides their
//   wake-ups anyway), and only when the link answered something within busy_link_window
//   (200 us). On a link that has been quiet the I/O thread and the server must wake up first, the
//   answer comes after the window, and a caller that keeps its core busy meanwhile only makes
//   those wake-ups slower: a call after 1 ms of silence took about 190 us with the poll and 75 to
//   105 us without, while the back-to-back figures stayed the same. (Had only a caller alone in
//   the link polled, none would poll while several call together: 16 callers made about 9 %
//   fewer calls per second that way, in the medians of eight runs side by side.)
//
// The switch: the build option MRP_RPC_POLLING (on unless set OFF), read only in poll_policy.cpp,
// so that this header means the same to every file that includes it. Off, every window is zero:
// the I/O thread blocks as soon as it has nothing to do and callers sleep on their futures (or on
// the socket) at once, for machines where a busy core costs more than a wake-up.
//
// Threads: pure functions, used by callers' threads and the I/O thread. Throws nothing.

#include <chrono>

namespace kvz::rpc::poll_policy {

using clock = std::chrono::steady_clock;

// Whether this build polls at all.
bool polling_enabled() noexcept;

// How long the I/O thread polls after its last handler, given whether some caller waits on its
// future.
clock::duration io_window(bool futures_awaited) noexcept;

// Until when a caller that starts reading its own answer at `start` reads without sleeping.
clock::time_point reader_spin_until(clock::time_point start,
                                    clock::time_point last_answer) noexcept;

// Whether a caller that starts waiting on its future at `start` polls: the first to wait on a
// future, on a link that answered within busy_link_window; and for how long.
bool caller_polls(bool first_waiter, clock::time_point start,
                  clock::time_point last_answer) noexcept;
clock::duration caller_window() noexcept;

}  // namespace kvz::rpc::poll_policy
