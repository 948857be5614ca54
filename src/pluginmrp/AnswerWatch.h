#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "rpc/link_stats.h"

namespace kvz {

// Whether the SMA micro service answers the plugin's calls, for the health route and the metrics.
// A link can be up while the service behind it answers nothing (it accepts, reads and stays
// silent); only a call that gets no answer in time shows that: one of the callers' calls that
// timed out, or the health route's probe (LinkProbe). So the service counts as not answering from
// such a timeout until the link next receives a frame (an answer to any call, a late one to the
// call that timed out included) or a new link comes up (a timeout says nothing of the service
// behind a new connection, and the health must not stay down only because no one calls). Over a
// link that is down nothing answers.
//
// It keeps the time and the link's received-frame count of the latest timeout; the link's state
// and counts now come from the caller (rpc::link_stats of the current client).
//
// Threads: any, at once (atomics). A timeout that races an answer may be judged either way until
// the next frame. Owned by the plugin's state. Throws nothing but what why() allocates.
class AnswerWatch {
  public:
    using Clock = std::chrono::steady_clock;

    // A call timed out at `at`; `link` is its client's link as it was then.
    void noteTimeout(const rpc::link_stats& link, Clock::time_point at) noexcept;
    // The probe that went out when the link had received `framesReceived` frames got no answer
    // by `at`.
    void noteProbeTimeout(std::uint64_t framesReceived, Clock::time_point at) noexcept;

    bool answering(const rpc::link_stats& link) const noexcept;

    // When the latest timeout was (the clock's epoch before any).
    Clock::time_point lastTimeout() const noexcept {
        return Clock::time_point(Clock::duration(m_timedOutAt.load(std::memory_order_acquire)));
    }

    // What showed that the service does not answer (for the log line).
    std::string why() const;

  private:
    void note(std::uint64_t framesReceived, Clock::time_point at, bool probe) noexcept;

    std::atomic<Clock::rep> m_timedOutAt{0};  // 0: no call has timed out
    std::atomic<std::uint64_t> m_framesAtTimeout{0};
    std::atomic<bool> m_byProbe{false};
};

}  // namespace kvz
