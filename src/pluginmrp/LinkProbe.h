#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>

#include "rpc/link_stats.h"
#include "rpc/req_result.h"

namespace kvz {

class AnswerWatch;

namespace rpc {
class rpc_client;
}

// Liveness without traffic. The heartbeat gets no answer by design, so over a link on which
// nothing is called a hung service looks like an idle one. When the health route is asked and
// nothing has come over the up link for longer than rpc::probe_after_silence, it starts one
// side-effect-free call (getConfig with {}), unless one is already running or a call timed out
// within that time (which tells as much as a probe would), and answers at once
// from what is known. A probe is never waited for: whoever looks next (a health request, a
// scrape) settles it: answered, or failed with the link, it is done (what came over the link, or
// the link's state, tells the rest); still unanswered rpc::probe_timeout after it went out, and
// with nothing received since, the service counts as not answering (AnswerWatch) and the call is
// given up, so that nothing stays in the link.
//
// No probe goes out unless the health route asks, and none while answers come (they reset the
// silence). The probe holds its client weakly: stop and the client's release go on as if it were
// not there (its call fails with the link, and the next look drops it).
//
// What came over the link is judged without a clock read per frame: the time of the last answer
// handed to a caller, and the received-frame count, whose growth counts from the look that sees
// it (a frame that no caller waited for can delay the next probe by one silence at most).
//
// Threads: any, several at once; one looks at a time (a thread that finds another looking goes
// on without). Owned by the plugin's state. Throws nothing.
class LinkProbe {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr const char* kOperation = "getConfig";

    // Settles a probe that is running; with `mayStart`, starts one when the link of `client`
    // (`link`, its state now) has been silent for long enough. `client` may be null.
    void look(const std::shared_ptr<rpc::rpc_client>& client, const rpc::link_stats& link,
              Clock::time_point now, bool mayStart, AnswerWatch& answers) noexcept;

  private:
    bool running() const { return m_future.valid(); }
    void settle(const std::shared_ptr<rpc::rpc_client>& client, const rpc::link_stats& link,
                Clock::time_point now, AnswerWatch& answers) noexcept;
    void start(const std::shared_ptr<rpc::rpc_client>& client, const rpc::link_stats& link,
               Clock::time_point now) noexcept;
    void giveUp() noexcept;

    std::mutex m_mutex;
    // The running probe (under m_mutex): its client, the client's identity (to tell a probe of a
    // replaced client), its call, when it went out and what the link had received then.
    std::weak_ptr<rpc::rpc_client> m_client;
    const rpc::rpc_client* m_clientId = nullptr;
    std::uint64_t m_id = 0;
    std::future<rpc::req_result> m_future;
    Clock::time_point m_sent;
    std::uint64_t m_framesAtSend = 0;
    // The link's received-frame count at the look that last found it changed, and when.
    std::uint64_t m_framesSeen = 0;
    Clock::time_point m_framesSeenAt;
};

}  // namespace kvz
