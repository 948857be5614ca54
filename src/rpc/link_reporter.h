#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "rpc/link_observer.h"
#include "rpc/link_stats.h"

namespace kvz::rpc {

// What the link tells of its life: it owns the observer, the counters (its own or shared by the
// owner) and the times of the last change of state and of the last answer handed to a caller.
//
// Threads: set_observer and share_counters on the owner's thread before connect_to; note_up,
// note_down, note_attempt_failed and note_closed (which tell the observer) on the I/O thread;
// note_sent, note_received and note_answer on whichever thread writes or reads (the I/O thread,
// or a caller on its own frame or answer), as they only add to atomic counts; last_answer and
// stats on any thread (relaxed atomics). Owned by
// the link's shared state. Throws nothing from the note_ functions: what the observer throws stays
// here, away from the handler that reported.
class link_reporter {
  public:
    using clock = std::chrono::steady_clock;

    link_reporter() = default;
    link_reporter(const link_reporter&) = delete;
    link_reporter& operator=(const link_reporter&) = delete;

    void set_observer(std::shared_ptr<link_observer> next) { observer = std::move(next); }
    void share_counters(std::shared_ptr<link_counters> shared) { counters = std::move(shared); }

    // The counts and the time of the last change; the caller fills in the other gauges.
    link_stats stats() const;

    // When the link last handed a response to its caller (the clock's epoch before any).
    clock::time_point last_answer() const {
        return clock::time_point(
            clock::duration(last_answer_ticks.load(std::memory_order_relaxed)));
    }

    // Keeps `reason` as the link's last failure (note_down, note_attempt_failed and note_closed do
    // it themselves); callers whose calls fail with the link read it from stats().
    void note_failure(const std::string& reason) noexcept;
    void note_up(bool awaited) noexcept;
    void note_down(const std::string& reason, std::size_t failed_calls) noexcept;
    void note_attempt_failed(const std::string& reason) noexcept;
    void note_closed() noexcept;
    void note_sent(std::size_t frames, std::size_t bytes) noexcept;
    void note_received(std::size_t frame_bytes) noexcept;
    void note_answer() noexcept;

  private:
    void note_state_change() noexcept;
    template <typename Event>
    void tell(Event&& event) noexcept;

    std::shared_ptr<link_observer> observer;
    std::shared_ptr<link_counters> counters = std::make_shared<link_counters>();
    bool ever_up = false;  // I/O thread
    std::atomic<clock::rep> last_answer_ticks{0};
    // Read and replaced with std::atomic_load / std::atomic_store.
    std::shared_ptr<const std::string> last_failure;
    std::atomic<clock::rep> state_since_ticks{clock::now().time_since_epoch().count()};
};

}  // namespace kvz::rpc
