#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "sim/ReplayTypes.h"

namespace kvz::sim {

// The one replay of the service: what is open, whether it plays, and where it stands.
//
// While playing, the position advances with time at `rate` bytes per second and stops at the
// file size. Time is passed in by the caller, so the arithmetic needs no clock of its own and
// tests need no sleeping. Owned by ReplayService and used under its lock; not thread-safe.
// Throws OperationError (wrongState) for operations that need an open replay, and
// (outOfRange) for a position beyond the file.
class ReplayPlayback {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit ReplayPlayback(double rate);
    ReplayPlayback(const ReplayPlayback&) = delete;
    ReplayPlayback& operator=(const ReplayPlayback&) = delete;

    // Opens a replay at position 0, playing; replaces a replay that is open.
    void open(ReplaySource source, TimePoint now);
    void setPaused(bool paused, TimePoint now);
    // Closes the replay and returns the position at which it stopped.
    std::uint64_t stop(TimePoint now);

    // Throws OperationError (wrongState) unless a replay is open.
    void requireOpen() const;
    const ReplaySource& source() const;
    std::uint64_t position(TimePoint now) const;
    void setPosition(std::uint64_t position, TimePoint now);
    // Changes the rate from now on; the position reached so far is kept.
    void setRate(double rate, TimePoint now);

    // "stopped", "playing", "paused" or "finished" (played up to the end of the file).
    std::string state(TimePoint now) const;

  private:
    void anchor(std::uint64_t position, TimePoint now);

    double m_rate;
    bool m_open = false;
    bool m_paused = false;
    ReplaySource m_source;
    std::uint64_t m_anchorPosition = 0;  // position at m_anchorTime
    TimePoint m_anchorTime;
};

}  // namespace kvz::sim
