#include "pluginmrp/PluginMissionReplayImpl.h"

#include <utility>

#include "kvz/Common.h"
#include "kvz/MqttClient.h"
#include "pluginmrp/LinkHealth.h"
#include "pluginmrp/LinkWatch.h"
#include "pluginmrp/PluginMetrics.h"
#include "pluginmrp/RpcClientNullError.h"
#include "rpc/link_times.h"
#include "rpc/rpc_client.h"

namespace kvz {

PluginMissionReplayImpl::~PluginMissionReplayImpl() = default;

std::shared_ptr<rpc::rpc_client> PluginMissionReplayImpl::client() const {
    return std::atomic_load(&m_rpcClient);
}

// Returns the previous client without shutting it down; that is left to the caller, for which
// retire exists.
std::shared_ptr<rpc::rpc_client> PluginMissionReplayImpl::exchangeClient(
    std::shared_ptr<rpc::rpc_client> next) {
    return std::atomic_exchange(&m_rpcClient, std::move(next));
}

void PluginMissionReplayImpl::retire(const std::shared_ptr<rpc::rpc_client>& client) {
    if (client) {
        client->shutdown();
    }
}

std::uint64_t PluginMissionReplayImpl::beginStart() {
    std::shared_ptr<rpc::rpc_client> calledOff;
    std::uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(m_lifecycle);
        // Raising the ticket calls off the earlier start: if that one holds 1 and this one gets 2,
        // its later comparisons with m_ticket fail.
        ticket = ++m_ticket;
        calledOff = std::move(m_connecting);
    }
    // Shut down after the lock is released, so other lifecycle steps needn't wait for it. The
    // moved-from m_connecting is null by then, and retire accepts a null client.
    retire(calledOff);
    return ticket;
}

void PluginMissionReplayImpl::trackStart(std::uint64_t ticket,
                                         const std::shared_ptr<rpc::rpc_client>& client) {
    {
        std::lock_guard<std::mutex> lock(m_lifecycle);
        // A newer ticket may have been drawn since beginStart. This client was not yet in
        // m_connecting then, so nobody else could shut it down, and it is retired below.
        if (ticket == m_ticket) {
            m_connecting = client;
            return;
        }
    }
    retire(client);
}

// Takes no lock itself, so the caller must hold m_lifecycle. The result tells whether the start is
// still the newest.
bool PluginMissionReplayImpl::endStart(std::uint64_t ticket,
                                       const std::shared_ptr<rpc::rpc_client>& client) {
    // A later start may already have put its own client here, which must stay.
    if (m_connecting == client) {
        m_connecting.reset();
    }
    return ticket == m_ticket;
}

std::string PluginMissionReplayImpl::forward(const std::string& name,
                                             const std::string& argument) const {
    const std::shared_ptr<rpc::rpc_client> rpcClient = client();
    const auto started = PluginMetrics::Clock::now();
    try {
        if (!rpcClient) {
            throw RpcClientNullError();
        }
        std::string result = rpcClient->invoke<rpc::call_timeout_ms, std::string>(name, argument);
        m_metrics->recordCall(name, std::nullopt, PluginMetrics::Clock::now() - started);
        if (const std::shared_ptr<LinkWatch> watch = std::atomic_load(&m_watch);
            watch && watch->saidSilent()) {
            judgeAnswering(rpcClient, rpcClient->stats(), false);
        }
        return result;
    } catch (...) {
        const auto ended = PluginMetrics::Clock::now();
        const rpc::call_failure failure = rpc::classify_call_failure(std::current_exception());
        if (rpc::meaning_of(failure).service_silent && rpcClient) {
            const rpc::link_stats stats = rpcClient->stats();
            m_answers.noteTimeout(stats, ended);
            judgeAnswering(rpcClient, stats, false);
        }
        m_metrics->recordCall(name, failure, ended - started);
        throw;
    }
}

std::shared_ptr<MqttClient> PluginMissionReplayImpl::replyClient() const {
    return std::atomic_load(&m_replyClient);
}

void PluginMissionReplayImpl::setReplyClient(std::shared_ptr<MqttClient> client) {
    std::atomic_store(&m_replyClient, std::move(client));
}

std::shared_ptr<PluginMetrics> PluginMissionReplayImpl::makeMetrics(
    const PluginMissionReplayImpl& impl) {
    return std::make_shared<PluginMetrics>([&impl] { return impl.linkView(); });
}

void PluginMissionReplayImpl::watchLink(rpc::rpc_client& client, const std::string& address,
                                        unsigned short port) {
    auto watch = std::make_shared<LinkWatch>(address, port);
    // Observer and shared counters are attached before the client connects, so the first link-up
    // is seen too. The counters belong to the metrics and run on when a client is replaced.
    client.set_link_observer(watch);
    client.share_counters(m_metrics->linkCounters());
    std::atomic_store(&m_watch, std::move(watch));
}

bool PluginMissionReplayImpl::judgeAnswering(const std::shared_ptr<rpc::rpc_client>& client,
                                             const rpc::link_stats& stats,
                                             bool probe) const noexcept {
    m_probe.look(client, stats, std::chrono::steady_clock::now(), probe, m_answers);
    const bool answering = m_answers.answering(stats);
    const std::shared_ptr<LinkWatch> watch = std::atomic_load(&m_watch);
    if (watch && answering == watch->saidSilent()) {
        try {
            watch->serviceAnswering(answering, answering ? std::string() : m_answers.why());
        } catch (...) {
        }
    }
    return answering;
}

std::string PluginMissionReplayImpl::mqttState() const {
    const std::shared_ptr<MqttClient> mqtt = replyClient();
    if (!mqtt) {
        return "off";
    }
    if (&mqttConnectionState == nullptr) {  // a host whose SDK cannot tell
        return std::string();
    }
    return mqttConnectionState(*mqtt);
}

LinkView PluginMissionReplayImpl::linkView() const {
    LinkView view;
    view.mqttConnected = mqttState() == "connected";
    if (const std::shared_ptr<rpc::rpc_client> current = client()) {
        view.link = current->stats();
        view.answering = judgeAnswering(current, view.link, false);
        return view;
    }
    view.link = rpc::read_counters(*m_metrics->linkCounters());
    return view;
}

LinkHealth PluginMissionReplayImpl::linkHealth(bool probe) const {
    const auto now = std::chrono::steady_clock::now();
    const std::shared_ptr<LinkWatch> watch = std::atomic_load(&m_watch);
    LinkHealth health;
    health.server = watch ? watch->server() : std::string();
    health.mqtt = mqttState();
    health.simulated = &serviceIsEmbeddedSimulator != nullptr && serviceIsEmbeddedSimulator();
    if (const std::shared_ptr<rpc::rpc_client> current = client()) {
        const rpc::link_stats stats = current->stats();
        health.started = true;
        health.up = stats.up;
        health.answering = judgeAnswering(current, stats, probe);
        health.inState = now - stats.since;
        health.reconnections = stats.reconnections;
        return health;
    }
    // Stopped: down since the newest client was shut down, or since this state was made.
    const auto closed = watch ? watch->closedAt() : std::nullopt;
    health.inState = now - closed.value_or(m_metrics->createdAt());
    health.reconnections = rpc::read_counters(*m_metrics->linkCounters()).reconnections;
    return health;
}

}  // namespace kvz
