#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "pluginmrp/AnswerWatch.h"
#include "pluginmrp/LinkCollector.h"
#include "pluginmrp/LinkProbe.h"

namespace kvz {

struct LinkHealth;
class LinkWatch;
class MqttClient;
class PluginMetrics;

namespace rpc {
class rpc_client;
struct link_stats;
}  // namespace rpc

// The plugin's private state, shared by the plugin object (its owner) and, through weak
// references, by the three front ends: the slot of the one RPC client, the MQTT client that
// replies are published on, and whether the command topics are subscribed.
//
// It also orders start and stop when they overlap. Every start and every stop takes a new ticket;
// a start whose ticket is no longer the latest has been called off (by a stop, or by a later
// start) and must leave nothing behind. A start keeps the client it is connecting in a slot of its
// own while it waits for the link, so that calling it off also shuts that client down at once and
// the start stops waiting. Publishing a start's client together with its installation steps, and
// stop's release together with its unsubscription, run under one lock, so neither can slip in
// between the other's steps.
//
// Threads: start and stop replace the slots on host threads while operations read them on HTTP,
// MQTT and bus threads; every slot is read and replaced atomically, so an operation that loaded
// the client keeps it alive to the end of its call. forward throws RpcClientNullError without a
// client and otherwise whatever the client's call throws; settleStart and stopAll pass on what
// their step throws (with the lock released).
class PluginMissionReplayImpl {
  public:
    PluginMissionReplayImpl() = default;
    PluginMissionReplayImpl(const PluginMissionReplayImpl&) = delete;
    PluginMissionReplayImpl& operator=(const PluginMissionReplayImpl&) = delete;
    ~PluginMissionReplayImpl();

    std::shared_ptr<rpc::rpc_client> client() const;

    // Publishes next (null empties the slot) and returns the client it replaced.
    std::shared_ptr<rpc::rpc_client> exchangeClient(std::shared_ptr<rpc::rpc_client> next);

    // Shuts a replaced client down: its waiting calls fail at once and its I/O thread is joined
    // before this returns. Its memory goes with the last reference, which a call still unwinding
    // may hold for a moment. A null client is ignored.
    static void retire(const std::shared_ptr<rpc::rpc_client>& client);

    void replaceClient(std::shared_ptr<rpc::rpc_client> next) { retire(exchangeClient(next)); }

    // A start's first step: its ticket. Calls off a start still in progress.
    std::uint64_t beginStart();
    // Keeps the start's client while it connects; a start already called off has it shut down.
    void trackStart(std::uint64_t ticket, const std::shared_ptr<rpc::rpc_client>& client);
    // When the ticket is still the latest: publishes the client (retiring the one it replaces)
    // and runs the step, both under the lock, and returns true. Otherwise shuts the client down
    // and returns false.
    template <typename Step>
    bool settleStart(std::uint64_t ticket, const std::shared_ptr<rpc::rpc_client>& client,
                     Step&& step);
    // Calls off a start in progress, releases the client and runs the step, under the lock.
    template <typename Step>
    void stopAll(Step&& step);

    // Calls the RPC of the given name with the argument text and returns the result text.
    std::string forward(const std::string& name, const std::string& argument) const;

    std::shared_ptr<MqttClient> replyClient() const;
    void setReplyClient(std::shared_ptr<MqttClient> client);

    // Readies a client that start has just made: its link's life goes to the log and to the
    // health route, and its counts to the plugin's metrics. Before the client connects.
    void watchLink(rpc::rpc_client& client, const std::string& address, unsigned short port);
    // The plugin's metrics, for as long as this state lives (across restarts).
    PluginMetrics& metrics() const { return *m_metrics; }
    // The health route's view: the link, and whether the service answers over it. With `probe`
    // (the health route asks), a link silent for long enough gets a probe (LinkProbe); the answer
    // never waits for it.
    LinkHealth linkHealth(bool probe) const;
    // What the metrics show of the link: its state and counts, and whether the service answers.
    LinkView linkView() const;

    void markSubscribed() { m_subscribed.store(true); }
    // Whether the command topics were subscribed since the last call; clears the mark.
    bool takeSubscribed() { return m_subscribed.exchange(false); }

  private:
    // Under m_lifecycle: a start's client leaves the starting slot, and whether its ticket holds.
    bool endStart(std::uint64_t ticket, const std::shared_ptr<rpc::rpc_client>& client);

    std::shared_ptr<rpc::rpc_client> m_rpcClient;
    // What watches the plugin's link: the metrics for the whole life of this state, and the watch
    // of the newest client (read and replaced atomically).
    static std::shared_ptr<PluginMetrics> makeMetrics(const PluginMissionReplayImpl& impl);
    const std::shared_ptr<PluginMetrics> m_metrics = makeMetrics(*this);
    // The host's broker connection as health reports it (LinkHealth::mqtt).
    std::string mqttState() const;

    // Judges whether the service answers now (settling a probe; with `probe`, maybe starting one)
    // and logs a change (a line that cannot be made is lost). Throws nothing, so that it may run
    // beside a call's result or failure.
    bool judgeAnswering(const std::shared_ptr<rpc::rpc_client>& client,
                        const rpc::link_stats& stats, bool probe) const noexcept;

    // Whether the service answers, for the health route: noted by forward, a const call.
    mutable AnswerWatch m_answers;
    mutable LinkProbe m_probe;
    std::shared_ptr<LinkWatch> m_watch;
    std::shared_ptr<MqttClient> m_replyClient;
    std::atomic<bool> m_subscribed{false};

    std::mutex m_lifecycle;
    std::uint64_t m_ticket = 0;                     // guarded by m_lifecycle
    std::shared_ptr<rpc::rpc_client> m_connecting;  // guarded by m_lifecycle
};

template <typename Step>
bool PluginMissionReplayImpl::settleStart(std::uint64_t ticket,
                                          const std::shared_ptr<rpc::rpc_client>& client,
                                          Step&& step) {
    {
        std::lock_guard<std::mutex> lock(m_lifecycle);
        if (endStart(ticket, client)) {
            retire(exchangeClient(client));
            step();
            return true;
        }
    }
    retire(client);
    return false;
}

template <typename Step>
void PluginMissionReplayImpl::stopAll(Step&& step) {
    std::lock_guard<std::mutex> lock(m_lifecycle);
    ++m_ticket;
    retire(exchangeClient(nullptr));
    const std::shared_ptr<rpc::rpc_client> connecting = std::move(m_connecting);
    retire(connecting);
    step();
}

}  // namespace kvz
