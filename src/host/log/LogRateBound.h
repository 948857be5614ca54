#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace kvz::host {

// Bounds one kind of log line to kMaxLinesPerMinute lines in any minute, the way the plugin bounds
// the lines of its link: a line over the bound is left out and counted, and the next line written
// says how many were left out since the one before it (leftOutNote). A count that no later line
// carries is handed out by takeLeftOut (at stop) or, once the minute has room again, by
// admitSummary, so a burst always ends up saying how much of it the log does not show.
// The clock is the caller's, so the bound can be driven without waiting.
//
// Any thread may call any member at once (one mutex). Owned by whoever writes the lines. Throws
// nothing but std::bad_alloc.
class LogRateBound {
  public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;

    static constexpr std::size_t kMaxLinesPerMinute = 10;

    struct Admission {
        bool write = false;
        // Lines left out since the last one written (only when write).
        std::size_t leftOut = 0;
    };

    LogRateBound() = default;
    LogRateBound(const LogRateBound&) = delete;
    LogRateBound& operator=(const LogRateBound&) = delete;

    // Whether a line may be written at `now`; a line that may not is counted as left out.
    Admission admit(TimePoint now = Clock::now());

    // The lines left out since the last one written when the minute at `now` has room for a line
    // that says so (taking its place in the bound); 0 when there are none or no room.
    std::size_t admitSummary(TimePoint now = Clock::now());

    // The lines left out since the last one written, and forgets them.
    std::size_t takeLeftOut();

    // " (lines left out since the last one: N)", or nothing when N is 0.
    static std::string leftOutNote(std::size_t leftOut);

  private:
    bool hasRoom(TimePoint now);

    std::mutex m_mutex;
    // The times of the lines written in the last minute, oldest first (at most the bound).
    std::deque<TimePoint> m_written;
    std::size_t m_leftOut = 0;
};

}  // namespace kvz::host
