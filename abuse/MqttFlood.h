#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kvz::abuse {

// An MQTT 3.1.1 client of its own (plain bytes on a TCP socket to 127.0.0.1) that connects to a
// broker, publishes one payload a number of times at QoS 0 to one topic as fast as the broker
// takes it, and keeps the connection until stopped. Writes and the broker's acknowledgement of
// the connection wait at most a fixed limit, so a broker that stops reading ends the flood
// instead of hanging it.
//
// The owner calls every member; the publishing runs on the flood's own thread. Throws
// std::system_error when the thread cannot start; network failures end the flood and are told by
// error().
class MqttFlood {
  public:
    MqttFlood(std::uint16_t brokerPort, std::string topic, std::string payload, std::size_t count);
    MqttFlood(const MqttFlood&) = delete;
    MqttFlood& operator=(const MqttFlood&) = delete;
    ~MqttFlood();

    void start();
    // Waits until every message has been handed to the broker, or the flood ended, or the limit.
    bool waitPublished(std::chrono::milliseconds limit);
    // Disconnects and joins.
    void stop();

    std::size_t published() const { return m_published.load(); }
    std::string error() const;

  private:
    void run();
    bool connect();
    bool publishAll();
    void fail(const std::string& what);

    const std::uint16_t m_port;
    const std::string m_topic;
    const std::string m_payload;
    const std::size_t m_count;
    int m_fd = -1;

    std::atomic<std::size_t> m_published{0};
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    bool m_stopping = false;
    std::string m_error;
    std::thread m_thread;
};

}  // namespace kvz::abuse
