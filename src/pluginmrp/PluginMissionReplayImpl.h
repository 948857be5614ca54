#pragma once

#include <atomic>
#include <memory>
#include <string>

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
// references, by the MQTT command callbacks: the slot of the one RPC client, the MQTT client that
// replies are published on, and whether the command topics are subscribed.
//
// Threads: start and stop replace the slots on host threads while operations read them on HTTP,
// MQTT and bus threads; every slot is read and replaced atomically, so an operation that loaded
// the client keeps it alive to the end of its call. forward throws RpcClientNullError without a
// client and otherwise whatever the client's call throws.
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

    // Calls the RPC of the given name with the argument text and returns the result text.
    std::string forward(const std::string& name, const std::string& argument) const;

    std::shared_ptr<MqttClient> replyClient() const;
    void setReplyClient(std::shared_ptr<MqttClient> client);

    // Readies a client that start has just made: its link's life goes to the log and to the
    // health route, and its counts to the plugin's metrics. Before the client connects.
    void watchLink(rpc::rpc_client& client, const std::string& address, unsigned short port);
    // The plugin's metrics, for as long as this state lives (across restarts).
    PluginMetrics& metrics() const { return *m_metrics; }
    LinkHealth linkHealth() const;
    // The current client's link state and counts; without a client, the counts alone (down).
    rpc::link_stats linkStats() const;

    void markSubscribed() { m_subscribed.store(true); }
    // Whether the command topics were subscribed since the last call; clears the mark.
    bool takeSubscribed() { return m_subscribed.exchange(false); }

  private:
    std::shared_ptr<rpc::rpc_client> m_rpcClient;
    // What watches the plugin's link: the metrics for the whole life of this state, and the watch
    // of the newest client (read and replaced atomically).
    static std::shared_ptr<PluginMetrics> makeMetrics(const PluginMissionReplayImpl& impl);
    const std::shared_ptr<PluginMetrics> m_metrics = makeMetrics(*this);
    std::shared_ptr<LinkWatch> m_watch;
    std::shared_ptr<MqttClient> m_replyClient;
    std::atomic<bool> m_subscribed{false};
};

}  // namespace kvz
