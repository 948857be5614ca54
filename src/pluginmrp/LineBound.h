#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace kvz {

// Bounds one kind of plugin log line that any client can cause to kMaxLinesPerMinute lines in any
// minute, as the link's lines are bounded: a line over the bound is left out and counted, and the
// next line written ends with how many were left out since the one before it (note()).
//
// Threads: any, at once (one mutex). Shared by the route handlers that write the line. Throws
// only std::bad_alloc.
class LineBound {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kMaxLinesPerMinute = 10;

    LineBound() = default;
    LineBound(const LineBound&) = delete;
    LineBound& operator=(const LineBound&) = delete;

    // Whether a line may be written now; `leftOut` gets the lines left out since the last one
    // written (when it may).
    bool admit(std::size_t& leftOut, Clock::time_point now = Clock::now());
    // The lines left out since the last one written, and forgets them.
    std::size_t takeLeftOut();

    // " (lines left out since the last one: N)", or nothing when N is 0.
    static std::string note(std::size_t leftOut);

  private:
    std::mutex m_mutex;
    std::deque<Clock::time_point> m_written;
    std::size_t m_leftOut = 0;
};

}  // namespace kvz
