#include "rpc/link_reporter.h"

namespace kvz::rpc {

link_stats link_reporter::stats() const {
    link_stats s = read_counters(*counters);
    s.since = clock::time_point(clock::duration(state_since_ticks.load(std::memory_order_relaxed)));
    s.last_failure = std::atomic_load(&last_failure);
    s.last_answer = last_answer();
    return s;
}

template <typename Event>
void link_reporter::tell(Event&& event) noexcept {
    if (!observer) {
        return;
    }
    try {
        event(*observer);
    } catch (...) {
        // An observer that fails loses its event; the link goes on.
    }
}

void link_reporter::note_state_change() noexcept {
    state_since_ticks.store(clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

// Without memory for the text the previous reason stays.
void link_reporter::note_failure(const std::string& reason) noexcept {
    try {
        std::atomic_store(&last_failure, std::make_shared<const std::string>(reason));
    } catch (...) {
    }
}

void link_reporter::note_up(bool awaited) noexcept {
    note_state_change();
    // The first time up only sets the flag: a link that came up three times has two reconnections.
    if (ever_up) {
        link_counters::add(counters->reconnections, 1);
    }
    ever_up = true;
    tell([awaited](link_observer& o) { o.on_link_up(awaited); });
}

void link_reporter::note_down(const std::string& reason, std::size_t failed_calls) noexcept {
    note_failure(reason);
    note_state_change();
    link_counters::add(counters->failures, 1);
    tell([&](link_observer& o) { o.on_link_down(reason, failed_calls); });
}

void link_reporter::note_attempt_failed(const std::string& reason) noexcept {
    note_failure(reason);
    link_counters::add(counters->attempts_failed, 1);
    tell([&](link_observer& o) { o.on_attempt_failed(reason); });
}

void link_reporter::note_closed() noexcept {
    note_failure("the client was shut down");
    note_state_change();
    tell([](link_observer& o) { o.on_closed(); });
}

void link_reporter::note_sent(std::size_t frames, std::size_t bytes) noexcept {
    link_counters::add(counters->frames_sent, frames);
    link_counters::add(counters->bytes_sent, bytes);
}

void link_reporter::note_received(std::size_t frame_bytes) noexcept {
    link_counters::add(counters->frames_received, 1);
    link_counters::add(counters->bytes_received, frame_bytes);
}

void link_reporter::note_answer() noexcept {
    last_answer_ticks.store(clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

}  // namespace kvz::rpc
