/*
 * Judges whether the service answers by comparing the link's present frame count and start time
 * with what was stored at the latest timeout.
 */
#include "pluginmrp/AnswerWatch.h"

namespace kvz {

void AnswerWatch::noteTimeout(const rpc::link_stats& link, Clock::time_point at) noexcept {
    m_framesAtTimeout.store(link.frames_received, std::memory_order_relaxed);
    // Stored last with release: a reader whose acquire load sees this time also sees its frame
    // count, or a later one.
    m_timedOutAt.store(at.time_since_epoch().count(), std::memory_order_release);
}

bool AnswerWatch::answering(const rpc::link_stats& link) const noexcept {
    if (!link.up) {
        return false;
    }
    const Clock::rep ticks = m_timedOutAt.load(std::memory_order_acquire);
    if (ticks == 0) {
        return true;
    }
    const bool framesSince =
        link.frames_received > m_framesAtTimeout.load(std::memory_order_relaxed);
    const bool newLinkSince = link.since > Clock::time_point(Clock::duration(ticks));
    return framesSince || newLinkSince;
}

}  // namespace kvz
