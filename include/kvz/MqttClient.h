#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvz/Export.h"

namespace Poco::JSON {
class Object;
}

namespace kvz {

// What actually moves MQTT messages: a broker connection in the host, nothing in tests. The
// MqttClient forwards subscriptions and publications to it; messages that arrive are handed back
// through MqttClient::deliver.
class KVZ_EXPORT MqttTransport {
  public:
    virtual ~MqttTransport() = default;
    virtual void subscribe(const std::string& topic, int qos) = 0;
    virtual void unsubscribe(const std::string& topic) = 0;
    virtual bool publish(const std::string& topic, const std::string& payload, int qos,
                         bool retained) = 0;
    // Empty while the broker connection is up, else why it is not, in words ("connecting", "not
    // authorised (user mrp)", "connection lost: ..."). One that cannot tell says nothing.
    virtual std::string connectionProblem() const { return std::string(); }
};

// MuKVZCommon: the host's MQTT client as plugins see it. Keeps one callback per topic (a second
// Subscribe of a topic replaces the callback) and hands each message that arrives on a subscribed
// topic to its callback as a parsed JSON object. Without a transport it records publications, so
// a test can read them; with one it hands them to the transport and records nothing.
//
// Threads: every member may be called from any thread. Callbacks run on the thread that calls
// deliver, outside the client's lock.
class KVZ_EXPORT MqttClient {
  public:
    using Callback = std::function<void(const Poco::JSON::Object&, std::string)>;

    struct Publication {
        std::string message;
        std::string topic;
        int qos;
        int retained;
        int flags;
    };

    MqttClient() = default;
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;
    virtual ~MqttClient() = default;

    void Subscribe(Callback callback, std::string topic, int qos);
    void Unsubscribe(std::string topic);
    // Arguments: payload, topic, QoS, retained flag (non-zero retains), and a flags value that the
    // stand-in passes on but does not interpret. Returns whether the transport took the message;
    // without a transport the publication is recorded and true is returned.
    bool PublishMessage(std::string message, std::string topic, int qos, int retained, int flags);

    // Host side: routes broker traffic. Subscriptions made so far are passed to the new
    // transport at once. A null transport detaches.
    void setTransport(std::shared_ptr<MqttTransport> transport);

    // Host side: hands a parsed message to the topic's callback. Returns false when the topic has
    // no subscription. Exceptions of the callback propagate to the caller.
    bool deliver(const std::string& topic, const Poco::JSON::Object& message);

    // The broker connection as the plugin's health reports it: "off" without a transport,
    // "connected", or "down: <reason>" (MqttTransport::connectionProblem).
    std::string connectionState() const;

    // Inspection, for the host's reconnection and for tests.
    std::vector<std::string> topics() const;
    std::vector<Publication> publications() const;
    void clearPublications();
    // Every Subscribe and Unsubscribe call so far, in order, as "+topic" and "-topic".
    std::vector<std::string> subscriptionLog() const;

  private:
    Callback callbackFor(const std::string& topic) const;

    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Callback> m_callbacks;
    std::unordered_map<std::string, int> m_qos;
    std::vector<std::string> m_log;
    std::vector<Publication> m_publications;
    std::shared_ptr<MqttTransport> m_transport;
};

// The stand-in's own, beyond what the platform's SDK offers plugins: client.connectionState().
// Declared weak, so that a plugin loaded by a host whose SDK lacks it finds it null (and says
// nothing of MQTT) instead of failing to load.
KVZ_EXPORT std::string mqttConnectionState(const MqttClient& client) __attribute__((weak));

}  // namespace kvz
