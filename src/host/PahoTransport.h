#pragma once

#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/WorkQueue.h"
#include "kvz/MqttClient.h"

namespace Poco {
class Logger;
}

namespace kvz::host {

// The broker connection behind the host's MqttClient, over the Paho asynchronous client.
//
// A supervisor thread of its own connects in the background, notices a lost connection, waits
// kReconnectPause and connects again, each time with a clean session and then subscribing every
// topic asked for so far again. Paho's callback thread only queues what arrives; the plugin's
// callback runs on one of this transport's delivery worker threads (kDeliveryThreads of them),
// which parse the payload with POCO JSON (anything but a JSON object is dropped with a warning),
// hand object and topic to MqttClient::deliver, and log an exception that leaves the callback
// before going on with the next message.
//
// Owned by the Host (shared with the MqttClient, which holds it as its transport; it refers back
// to the client by reference, so the client must outlive it). subscribe, unsubscribe and publish
// may be called from any thread. The constructor throws mqtt::exception for an unusable broker
// address; nothing else throws.
class PahoTransport : public MqttTransport {
  public:
    static constexpr std::chrono::milliseconds kReconnectPause{1000};
    static constexpr std::size_t kDeliveryThreads = 4;

    PahoTransport(std::string serverUri, MqttClient& client, Poco::Logger& log);
    PahoTransport(const PahoTransport&) = delete;
    PahoTransport& operator=(const PahoTransport&) = delete;
    ~PahoTransport() override;

    // Starts the supervisor: connects in the background.
    void start();
    // Disconnects, stops the supervisor and the delivery threads (waiting for a callback that
    // still runs) and drops what was still queued.
    void stop();

    void subscribe(const std::string& topic, int qos) override;
    void unsubscribe(const std::string& topic) override;
    bool publish(const std::string& topic, const std::string& payload, int qos,
                 bool retained) override;

  private:
    void supervise();
    bool connectOnce(bool reportFailure);
    void subscribeAll(const std::map<std::string, int>& topics);
    bool linkUp();
    void pause(std::chrono::milliseconds duration);
    void onConnectionLost(const std::string& cause);
    void onMessage(const mqtt::const_message_ptr& message);
    void deliver(const std::string& topic, const std::string& payload);

    const std::string m_uri;
    MqttClient& m_client;
    Poco::Logger& m_log;
    mqtt::async_client m_paho;
    WorkQueue m_delivery;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<std::string, int> m_topics;
    std::vector<mqtt::token_ptr> m_unsubscribing;
    bool m_connected = false;
    bool m_lost = false;
    bool m_stopping = false;
    std::thread m_supervisor;
};

}  // namespace kvz::host
