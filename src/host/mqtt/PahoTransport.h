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

#include "host/log/LogRateBound.h"
#include "host/mqtt/ConnectFailureLog.h"
#include "host/mqtt/DeliveryPool.h"
#include "host/mqtt/MqttSettings.h"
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
// topic asked for so far again. It speaks MQTT 5 and asks the broker not to hand the host's own
// publications back to it (a broker that refuses MQTT 5 is spoken to in 3.1.1 from then on, and
// hands them back). With a TLS address (ssl://) the broker's certificate is checked
// against the settings' CA certificates (else the system's) and must name the host of the address;
// a user name and password, when set, go with every connect. With a share group in the settings,
// every topic is subscribed at the broker as "$share/GROUP/<topic>", so that each message reaches
// one member of the group; messages arrive, and replies go out, on the plain topic. Why connects
// fail is logged by a ConnectFailureLog, not once per attempt.
//
// Paho's callback thread only queues what arrives, stamped with its arrival. The plugin's
// callback runs on a delivery thread (DeliveryPool): the callback is synchronous and waits on the
// RPC link for as long as a call waits, so each command in flight has a thread of its own, up to
// kMaxDeliveryThreads (kDeliveryThreads stay when idle; one more starts for a command that has
// waited kGrowAfter for a free one) holding at most kMaxRunningBytes of
// payload together (one command of any size may run alone). A command that has waited more than
// kMaxCommandWait for a thread is dropped, never handed over late, with a warning bounded by a
// LogRateBound. A delivery thread parses the payload with POCO JSON (anything but a JSON object is
// dropped with a warning), hands object and topic to MqttClient::deliver, and logs an exception
// that leaves the callback (an Error line, also rate-bounded) before going on.
//
// Messages waiting for a delivery thread are bounded twice: at most kMaxWaitingMessages of them,
// holding at most kMaxWaitingBytes of payload together; a message beyond either bound, or with a
// payload over kMaxPayloadBytes, is dropped with a warning. While it waits, a message is held only
// once (Paho's copy of it); a delivery thread lets go of the payload as soon as it is parsed.
//
// At stop, drainUntil lets the commands already taken finish and publish their replies before the
// plugin lets go of its link and the transport disconnects.
//
// Owned by the Host (shared with the MqttClient, which holds it as its transport; it refers back
// to the client by reference, so the client must outlive it). subscribe, unsubscribe and publish
// may be called from any thread; start, drainUntil and stop by the owner. The constructor throws
// mqtt::exception for an unusable broker address; nothing else throws, and no exception leaves
// any of its threads or Paho's callbacks.
class PahoTransport : public MqttTransport {
  public:
    static constexpr std::chrono::milliseconds kReconnectPause{1000};
    // Delivery threads kept while there is nothing to do, and the most that run at once: 64
    // commands in flight, each waiting at most rpc::call_timeout, are 12.8 commands a second
    // even against a service that has stopped answering; a healthy one needs a handful.
    static constexpr std::size_t kDeliveryThreads = 4;
    static constexpr std::size_t kMaxDeliveryThreads = 64;
    // How long a command may wait for a delivery thread before it is dropped: each command is
    // then handed to the plugin within 1 s of its arrival, and answered within the call timeout
    // after that, the bound of an HTTP call.
    static constexpr std::chrono::milliseconds kMaxCommandWait{1000};
    // A command that finds every delivery thread busy gets one of its own after this long: a
    // service that answers quickly frees a thread sooner (64 threads contending for the link
    // carry fewer commands a second than 4), a slow one makes the command wait only this much
    // more.
    static constexpr std::chrono::milliseconds kGrowAfter{50};
    // A delivery thread beyond kDeliveryThreads ends after this long without a command.
    static constexpr std::chrono::milliseconds kIdleLinger{10000};
    static constexpr std::size_t kMaxWaitingMessages = 1024;
    static constexpr std::size_t kMaxWaitingBytes = 64u * 1024u * 1024u;
    static constexpr std::size_t kMaxPayloadBytes = 16u * 1024u * 1024u;
    // Publishes that Paho holds before its sender thread has written them out; one more is
    // refused. Every command waiting or running may have its reply there at once: on a busy
    // machine the sender thread lags behind a burst of quick answers, and Paho's own default of
    // 100 then fails replies of commands that were carried out. A broker that stops reading
    // holds them there too, so this also bounds what such a broker costs.
    static constexpr std::size_t kMaxQueuedPublishes = kMaxWaitingMessages + kMaxDeliveryThreads;
    // Payload bytes of the commands in flight together (one command of any size may run
    // alone): each is parsed, copied and framed on its way, and 64 commands of 4 MiB would hold
    // a gigabyte. Small commands are never held back by it.
    static constexpr std::size_t kMaxRunningBytes = 16u * 1024u * 1024u;
    // The return code of a connect refused for its protocol version by an MQTT 3.1.1 broker.
    static constexpr int kRefusedVersion = 1;
    // The text of the mqtt::exception of a connect that the broker did not answer in time.
    static constexpr const char* kNoAnswer = "no answer from the broker";

    // The delivery limits above; tests give others.
    static DeliveryPool::Limits deliveryLimits();

    PahoTransport(MqttSettings settings, MqttClient& client, Poco::Logger& log,
                  const DeliveryPool::Limits& delivery = deliveryLimits());
    PahoTransport(std::string serverUri, MqttClient& client, Poco::Logger& log,
                  const DeliveryPool::Limits& delivery = deliveryLimits())
        : PahoTransport(MqttSettings::of(std::move(serverUri)), client, log, delivery) {}
    PahoTransport(const PahoTransport&) = delete;
    PahoTransport& operator=(const PahoTransport&) = delete;
    ~PahoTransport() override;

    // Starts the supervisor: connects in the background.
    void start();
    // Stops taking commands and lets those taken finish: unsubscribes every topic at the broker
    // (a share group's other members get what comes next), then waits until no command waits
    // or runs, at most until the deadline; replies published meanwhile go out. Subscriptions
    // asked for later are only recorded. Whether every command finished.
    bool drainUntil(std::chrono::steady_clock::time_point deadline);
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
    int version() const;
    bool refusedVersion5(const mqtt::exception& e);
    mqtt::subscribe_options subscribeOptions() const;
    void subscribeAll(const std::map<std::string, int>& topics);
    bool linkUp();
    void pause(std::chrono::milliseconds duration);
    void onConnectionLost(const std::string& cause);
    void onMessage(const mqtt::const_message_ptr& message);
    void queueMessage(const mqtt::const_message_ptr& message);
    void begin(mqtt::const_message_ptr message, const DeliveryPool::Start& start);
    void expire(const std::string& topic, std::chrono::steady_clock::duration waited);
    void deliver(mqtt::const_message_ptr message);
    std::string brokerTopic(const std::string& topic) const;
    void unsubscribeAllAt(std::chrono::steady_clock::time_point deadline);
    void logLeftOut();
    void hand(const std::string& topic, const Poco::JSON::Object& object, std::size_t bytes);
    void logFailure(const char* what, const std::exception& e) noexcept;

    const MqttSettings m_settings;
    const std::string& m_uri;
    MqttClient& m_client;
    Poco::Logger& m_log;
    // The supervisor thread's.
    ConnectFailureLog m_failures;
    DeliveryPool m_delivery;
    LogRateBound m_expiredLines;
    LogRateBound m_failedLines;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::map<std::string, int> m_topics;
    std::vector<mqtt::token_ptr> m_unsubscribing;
    bool m_connected = false;
    bool m_lost = false;
    bool m_draining = false;
    bool m_stopping = false;
    // The MQTT version connects use: 5 until the broker refuses it.
    int m_version = MQTTVERSION_5;
    std::string m_problem = "connecting";  // why not connected (read while not)
    std::thread m_supervisor;
    // Declared last, so it is destroyed first: its callbacks use the queue, the mutex and the
    // flags above, which must outlive every callback it may still run.
    mqtt::async_client m_paho;
};

}  // namespace kvz::host
