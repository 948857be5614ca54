#include "kvz/MqttClient.h"

#include <Poco/JSON/Object.h>

namespace kvz {

void MqttClient::Subscribe(Callback callback, std::string topic, int qos) {
    std::shared_ptr<MqttTransport> transport;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_callbacks[topic] = std::move(callback);
        m_qos[topic] = qos;
        m_log.push_back("+" + topic);
        // The copied pointer keeps this transport alive for the call below even if setTransport
        // replaces it meanwhile.
        transport = m_transport;
    }
    if (transport) {
        transport->subscribe(topic, qos);
    }
}

void MqttClient::Unsubscribe(std::string topic) {
    std::shared_ptr<MqttTransport> transport;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_callbacks.erase(topic);
        m_qos.erase(topic);
        m_log.push_back("-" + topic);
        transport = m_transport;
    }
    if (transport) {
        transport->unsubscribe(topic);
    }
}

bool MqttClient::PublishMessage(std::string message, std::string topic, int qos, int retained,
                                int flags) {
    std::shared_ptr<MqttTransport> transport;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        transport = m_transport;
        if (!transport) {
            // Without a transport the message is kept for publications() to return, and the call
            // reports success.
            m_publications.push_back({std::move(message), std::move(topic), qos, retained, flags});
            return true;
        }
    }
    return transport->publish(topic, message, qos, retained != 0);
}

std::string MqttClient::connectionState() const {
    std::shared_ptr<MqttTransport> transport;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        transport = m_transport;
    }
    if (!transport) {
        return "off";
    }
    const std::string problem = transport->connectionProblem();
    return problem.empty() ? "connected" : "down: " + problem;
}

std::string mqttConnectionState(const MqttClient& client) {
    return client.connectionState();
}

void MqttClient::setTransport(std::shared_ptr<MqttTransport> transport) {
    std::unordered_map<std::string, int> subscribed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_transport = transport;
        // Copied in the same locked step that sets the transport: a concurrent Subscribe is either
        // in this copy or sees the new transport and subscribes there itself.
        subscribed = m_qos;
    }
    if (transport) {
        for (const auto& [topic, qos] : subscribed) {
            transport->subscribe(topic, qos);
        }
    }
}

MqttClient::Callback MqttClient::callbackFor(const std::string& topic) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_callbacks.find(topic);
    return it == m_callbacks.end() ? Callback() : it->second;
}

bool MqttClient::deliver(const std::string& topic, const Poco::JSON::Object& message) {
    // Works on a copy taken under the lock, so the callback may call Subscribe or Unsubscribe,
    // even for its own topic, without deadlock.
    Callback callback = callbackFor(topic);
    if (!callback) {
        return false;
    }
    callback(message, topic);
    return true;
}

std::vector<std::string> MqttClient::topics() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> result;
    for (const auto& entry : m_callbacks) {
        result.push_back(entry.first);
    }
    return result;
}

std::vector<MqttClient::Publication> MqttClient::publications() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_publications;
}

void MqttClient::clearPublications() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_publications.clear();
}

std::vector<std::string> MqttClient::subscriptionLog() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log;
}

}  // namespace kvz
