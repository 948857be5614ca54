#pragma once

#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/ConnectFailureLog.h"
#include "host/MqttSettings.h"
#include "host/WorkQueue.h"
#include "kvz/MqttClient.h"

namespace Poco {
class Logger;
namespace JSON {
class Object;
}
}  // namespace Poco

namespace kvz::host {

// The broker connection behind the host's MqttClient, over the Paho asynchronous client.
//
// A supervisor thread of its own connects in the background, notices a lost connection, waits
// kReconnectPause and connects again, each time with a clean session and then subscribing every
// topic asked for so far again. With a TLS address (ssl://) the broker's certificate is checked
// against the settings' CA certificates (else the system's) and must name the host of the address;
// a user name and password, when set, go with every connect. Why connects fail is logged by a
// ConnectFailureLog, not once per attempt. Paho's callback thread only queues what arrives; the
// plugin's callback runs on one of this transport's delivery worker threads (kDeliveryThreads of
// them), which parse the payload with POCO JSON (anything but a JSON object is dropped with a
// warning), hand object and topic to MqttClient::deliver, and log an exception that leaves the
// callback before going on with the next message.
//
// Messages waiting for a delivery thread are bounded twice: at most kMaxWaitingMessages of them,
// holding at most kMaxWaitingBytes of payload together; a message beyond either bound, or with a
// payload over kMaxPayloadBytes, is dropped with a warning. While it waits, a message is held only
// once (Paho's copy of it); a delivery thread lets go of the payload as soon as it is parsed.
//
// Owned by the Host (shared with the MqttClient, which holds it as its transport; it refers back
// to the client by reference, so the client must outlive it). subscribe, unsubscribe and publish
// may be called from any thread. The constructor throws mqtt::exception for an unusable broker
// address; nothing else throws, and no exception leaves any of its threads or Paho's callbacks.
class PahoTransport : public MqttTransport {
  public:
    static constexpr std::chrono::milliseconds kReconnectPause{1000};
    static constexpr std::size_t kDeliveryThreads = 4;
    static constexpr std::size_t kMaxWaitingMessages = 1024;
    static constexpr std::size_t kMaxWaitingBytes = 64u * 1024u * 1024u;
    static constexpr std::size_t kMaxPayloadBytes = 16u * 1024u * 1024u;
    // The text of the mqtt::exception of a connect that the broker did not answer in time.
    static constexpr const char* kNoAnswer = "no answer from the broker";

    PahoTransport(MqttSettings settings, MqttClient& client, Poco::Logger& log);
    PahoTransport(std::string serverUri, MqttClient& client, Poco::Logger& log)
        : PahoTransport(MqttSettings::of(std::move(serverUri)), client, log) {}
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
    std::string connectionProblem() const override;

  private:
    void supervise();
    bool superviseOnce();
    bool connectOnce();
    bool stopping();
    bool waitUnlessStopping(const mqtt::token_ptr& token);
    void subscribeAll(const std::map<std::string, int>& topics);
    bool linkUp();
    void pause(std::chrono::milliseconds duration);
    void onConnectionLost(const std::string& cause);
    void onMessage(const mqtt::const_message_ptr& message);
    void queueMessage(const mqtt::const_message_ptr& message);
    void deliver(mqtt::const_message_ptr message);
    void hand(const std::string& topic, const Poco::JSON::Object& object, std::size_t bytes);
    void logFailure(const char* what, const std::exception& e) noexcept;

    const MqttSettings m_settings;
    const std::string& m_uri;
    MqttClient& m_client;
    Poco::Logger& m_log;
    // The supervisor thread's.
    ConnectFailureLog m_failures;
    WorkQueue m_delivery;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<std::string, int> m_topics;
    std::vector<mqtt::token_ptr> m_unsubscribing;
    bool m_connected = false;
    bool m_lost = false;
    bool m_stopping = false;
    std::string m_problem = "connecting";  // why not connected (read while not)
    std::thread m_supervisor;
    // Declared last, so it is destroyed first: its callbacks use the queue, the mutex and the
    // flags above, which must outlive every callback it may still run.
    mqtt::async_client m_paho;
};

}  // namespace kvz::host
