#pragma once

#include <mqtt/async_client.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kvz::test_support {

// A test's own MQTT client (Paho), connected to a broker: subscribes topics, publishes, and
// collects what arrives so the test can wait for a message that satisfies a predicate.
//
// Used by one test thread; Paho's callback thread only appends to the inbox. The constructor
// throws mqtt::exception when it cannot connect within a few seconds.
class MqttProbe {
  public:
    struct Message {
        std::string topic;
        std::string payload;
    };
    using Predicate = std::function<bool(const Message&)>;

    explicit MqttProbe(const std::string& uri);
    MqttProbe(const MqttProbe&) = delete;
    MqttProbe& operator=(const MqttProbe&) = delete;
    ~MqttProbe();

    void subscribe(const std::string& topic);
    void publish(const std::string& topic, const std::string& payload);
    // The first message received so far or within the timeout that satisfies the predicate; it
    // and every message before it are taken out of the inbox.
    std::optional<Message> waitFor(const Predicate& predicate, std::chrono::milliseconds timeout);

  private:
    mqtt::async_client m_client;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<Message> m_inbox;
};

}  // namespace kvz::test_support
