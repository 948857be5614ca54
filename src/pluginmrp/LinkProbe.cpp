#include "pluginmrp/LinkProbe.h"

#include <algorithm>
#include <string>

#include "pluginmrp/AnswerWatch.h"
#include "rpc/link_times.h"
#include "rpc/rpc_client.h"

namespace kvz {

void LinkProbe::look(const std::shared_ptr<rpc::rpc_client>& client, const rpc::link_stats& link,
                     Clock::time_point now, bool mayStart, AnswerWatch& answers) noexcept {
    std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        return;
    }
    if (running()) {
        settle(client, link, now, answers);
    }
    // Frames that are no answer to a waiting caller (a late answer, a publication) are seen by
    // their count, as of the look that finds it grown.
    if (link.frames_received != m_framesSeen) {
        m_framesSeen = link.frames_received;
        m_framesSeenAt = now;
    }
    // A timeout is as fresh a word on the service as an answer: no probe asks again before the
    // same silence has passed since.
    const Clock::time_point lastHeard =
        std::max({link.last_answer, link.since, m_framesSeenAt, answers.lastTimeout()});
    if (mayStart && !running() && client && link.up && now - lastHeard > rpc::probe_after_silence) {
        start(client, link, now);
    }
}

void LinkProbe::settle(const std::shared_ptr<rpc::rpc_client>& client, const rpc::link_stats& link,
                       Clock::time_point now, AnswerWatch& answers) noexcept {
    if (client.get() != m_clientId) {
        giveUp();  // the plugin was stopped or restarted: the probe says nothing of its link
        return;
    }
    if (m_future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        m_future = {};
        m_client.reset();
        return;
    }
    const Clock::time_point deadline = m_sent + rpc::probe_timeout;
    if (now < deadline) {
        return;
    }
    if (link.frames_received == m_framesAtSend) {
        answers.noteProbeTimeout(m_framesAtSend, deadline);
    }
    giveUp();
}

void LinkProbe::start(const std::shared_ptr<rpc::rpc_client>& client, const rpc::link_stats& link,
                      Clock::time_point now) noexcept {
    try {
        rpc::rpc_client::sent_call call = client->send_call(kOperation, std::string("{}"));
        m_id = call.id;
        m_future = std::move(call.future);
        m_client = client;
        m_clientId = client.get();
        m_sent = now;
        m_framesAtSend = link.frames_received;
    } catch (...) {
        // No memory for the call: no probe this time.
    }
}

void LinkProbe::giveUp() noexcept {
    if (const std::shared_ptr<rpc::rpc_client> client = m_client.lock()) {
        client->abandon(m_id);
    }
    m_future = {};
    m_client.reset();
    m_clientId = nullptr;
}

}  // namespace kvz
