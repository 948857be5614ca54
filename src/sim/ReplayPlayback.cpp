/*
 * Computes the replay position on demand from an anchor, a known position at a known time, instead
 * of advancing a counter. Whatever changes how the position moves must first compute the current
 * position under the old settings and anchor it, then change the setting.
 */
#include "sim/ReplayPlayback.h"

#include <utility>

#include "sim/OperationError.h"

namespace kvz::sim {

ReplayPlayback::ReplayPlayback(double rate) : m_rate(rate) {}

void ReplayPlayback::open(ReplaySource source, TimePoint now) {
    m_source = std::move(source);
    m_open = true;
    m_paused = false;
    anchor(0, now);
}

void ReplayPlayback::setPaused(bool paused, TimePoint now) {
    requireOpen();
    // Must come before m_paused changes: position() still has to see the old flag, or the time
    // played since the last anchor would be lost on pausing, and paused time would be counted on
    // resuming.
    anchor(position(now), now);
    m_paused = paused;
}

std::uint64_t ReplayPlayback::stop(TimePoint now) {
    requireOpen();
    // Read while the replay still counts as open, since a closed one reports just its last anchor.
    const std::uint64_t stoppedAt = position(now);
    m_open = false;
    m_paused = false;
    anchor(stoppedAt, now);
    return stoppedAt;
}

const ReplaySource& ReplayPlayback::source() const {
    requireOpen();
    return m_source;
}

std::uint64_t ReplayPlayback::position(TimePoint now) const {
    if (!m_open || m_paused || now <= m_anchorTime) {
        return m_anchorPosition;
    }
    // Cannot wrap around, because an anchor is at most the file size. At 1000 bytes per second, an
    // anchor of 500 and 2.5 seconds give position 3000, if the file is that long.
    const std::uint64_t left = m_source.fileSize - m_anchorPosition;
    const double advanced = std::chrono::duration<double>(now - m_anchorTime).count() * m_rate;
    // Comparing as doubles before the cast keeps an oversized value from being converted to an
    // integer, which would be undefined. The negated form also sends a NaN to the end of the file.
    if (!(advanced < static_cast<double>(left))) {
        return m_source.fileSize;
    }
    return m_anchorPosition + static_cast<std::uint64_t>(advanced);
}

void ReplayPlayback::setPosition(std::uint64_t position, TimePoint now) {
    requireOpen();
    if (position > m_source.fileSize) {
        throw OperationError(ErrorCode::outOfRange,
                             "member \"position\" must be between 0 and the file size " +
                                 std::to_string(m_source.fileSize) + ", not " +
                                 std::to_string(position));
    }
    anchor(position, now);
}

void ReplayPlayback::setRate(double rate, TimePoint now) {
    // Needs no open replay: with none open, position() returns the anchor unchanged and just the
    // rate changes.
    anchor(position(now), now);
    m_rate = rate;
}

std::string ReplayPlayback::state(TimePoint now) const {
    if (!m_open) {
        return "stopped";
    }
    // Tested before the pause flag, so a replay paused at its end reports "finished".
    if (position(now) >= m_source.fileSize) {
        return "finished";
    }
    return m_paused ? "paused" : "playing";
}

void ReplayPlayback::requireOpen() const {
    if (!m_open) {
        throw OperationError(ErrorCode::wrongState, "no replay is open");
    }
}

void ReplayPlayback::anchor(std::uint64_t position, TimePoint now) {
    m_anchorPosition = position;
    m_anchorTime = now;
}

}  // namespace kvz::sim
