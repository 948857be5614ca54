#include "pluginmrp/AnswerWatch.h"

#include <Poco/Format.h>

#include "rpc/link_times.h"

namespace kvz {

void AnswerWatch::note(std::uint64_t framesReceived, Clock::time_point at, bool probe) noexcept {
    m_framesAtTimeout.store(framesReceived, std::memory_order_relaxed);
    m_byProbe.store(probe, std::memory_order_relaxed);
    m_timedOutAt.store(at.time_since_epoch().count(), std::memory_order_release);
}

void AnswerWatch::noteTimeout(const rpc::link_stats& link, Clock::time_point at) noexcept {
    note(link.frames_received, at, false);
}

void AnswerWatch::noteProbeTimeout(std::uint64_t framesReceived, Clock::time_point at) noexcept {
    note(framesReceived, at, true);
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

std::string AnswerWatch::why() const {
    const auto ms = [](auto d) {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    if (m_byProbe.load(std::memory_order_relaxed)) {
        return Poco::format(
            "nothing came for %d ms, and a probe (getConfig) got no answer within "
            "%d ms",
            ms(rpc::probe_after_silence), ms(rpc::probe_timeout));
    }
    return Poco::format("a call got no answer within %d ms", ms(rpc::call_timeout));
}

}  // namespace kvz
