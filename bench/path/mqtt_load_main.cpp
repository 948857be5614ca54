// path-mqtt-load BROKER_URI TOPIC seq COUNT
// path-mqtt-load BROKER_URI TOPIC flight IN_FLIGHT SECONDS
// The MQTT load client. "seq" sends one command at a time and waits for its reply (matched by
// mission id), printing the median and 99th percentile round trip in µs. "flight" keeps IN_FLIGHT
// commands outstanding (each reply sends the next command) for SECONDS and prints replies per
// second.
#include <mqtt/async_client.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "PathTools.h"

namespace {

const std::string kResponse = "\"type\":\"response\"";

// The spelling without spaces matters: replies are recognised by searching for exact text such as
// "mission_id":"7", not by parsing JSON.
std::string command(std::uint64_t id) {
    return "{\"api\":\"getConfig\",\"message\":{},\"mission_id\":\"" + std::to_string(id) +
           "\",\"type\":\"request\"}";
}

// Shared between the thread that runs a measurement and the MQTT library's callback thread, which
// runs onMessage. The counters and the mode flag are atomic; m_waitingFor and m_seen are guarded
// by m_mutex.
class LoadClient {
  public:
    LoadClient(const std::string& uri, std::string topic)
        : m_topic(std::move(topic)),
          m_client(uri, "path-mqtt-load-" + std::to_string(::getpid()),
                   mqtt::create_options(MQTTVERSION_3_1_1)) {
        // Set before connecting and subscribing, so that no message can arrive without a handler.
        m_client.set_message_callback([this](mqtt::const_message_ptr m) { onMessage(m); });
        m_client.connect(mqtt::connect_options_builder().clean_session(true).finalize())->wait();
        m_client.subscribe(m_topic, 0)->wait();
    }
    ~LoadClient() { m_client.disconnect()->wait(); }

    void sequential(int count) {
        std::vector<double> samples;
        for (int i = 0; i < count; ++i) {
            const std::uint64_t id = ++m_next;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Stored before the command is sent, because the reply may arrive before send()
                // returns. The closing quote keeps id 1 from matching 12.
                m_waitingFor = "\"mission_id\":\"" + std::to_string(id) + "\"";
            }
            const auto start = std::chrono::steady_clock::now();
            send(id);
            std::unique_lock<std::mutex> lock(m_mutex);
            // The predicate is checked before sleeping, so a reply that came before this wait is
            // not missed.
            if (!m_answered.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return m_seen == id; })) {
                std::fprintf(stderr, "no reply to command %llu\n",
                             static_cast<unsigned long long>(id));
                // One lost reply ends the whole run without printing figures.
                std::exit(1);
            }
            samples.push_back(kvz::bench::microsecondsSince(start));
        }
        std::printf("mqtt_rtt_median_us %.1f\nmqtt_rtt_p99_us %.1f\n",
                    kvz::bench::quantile(samples, 0.5), kvz::bench::quantile(samples, 0.99));
    }

    void flight(int inFlight, double seconds) {
        // Set before the first command, so that its reply is already counted and followed by a new
        // one.
        m_flight = true;
        for (int i = 0; i < inFlight; ++i) {
            send(++m_next);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
        // Only the difference from here on counts, which leaves out the warm-up replies.
        const long before = m_replies.load();
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const long replies = m_replies.load() - before;
        // Uses the measured time rather than `seconds`, since a sleep can overrun: 5000 replies in
        // 2.5 s give 2000.0 per second.
        const double elapsed = kvz::bench::microsecondsSince(start) / 1e6;
        // From here a reply no longer sends a new command, so the number in flight falls.
        m_flight = false;
        std::printf("mqtt_flight_per_s %.1f\n", static_cast<double>(replies) / elapsed);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the tail drain
    }

  private:
    void send(std::uint64_t id) {
        const std::string text = command(id);
        m_client.publish(m_topic, text.data(), text.size(), 0, false);
    }

    void onMessage(const mqtt::const_message_ptr& message) {
        const std::string& payload = message->get_payload_str();
        // Commands and replies share one topic, so the subscription also delivers what this client
        // publishes.
        if (payload.find(kResponse) == std::string::npos) {
            return;  // our own command, delivered back to us
        }
        if (m_flight) {
            ++m_replies;
            // Replacing each reply with one new command holds the number in flight steady; this
            // runs on the callback thread, hence the atomic m_next.
            send(++m_next);
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (payload.find(m_waitingFor) != std::string::npos) {
            // In sequential mode one command is out at a time, so m_next is still the id being
            // waited for.
            m_seen = m_next.load();
            m_answered.notify_one();
        }
    }

    const std::string m_topic;
    mqtt::async_client m_client;
    std::atomic<std::uint64_t> m_next{0};
    std::atomic<long> m_replies{0};
    std::atomic<bool> m_flight{false};
    std::mutex m_mutex;
    std::condition_variable m_answered;
    std::string m_waitingFor;
    std::uint64_t m_seen = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: path-mqtt-load URI TOPIC seq COUNT | flight N SECONDS\n");
        return 2;
    }
    LoadClient client(argv[1], argv[2]);
    const std::string mode = argv[3];
    if (mode == "seq") {
        client.sequential(std::atoi(argv[4]));
    } else if (mode == "flight" && argc > 5) {
        client.flight(std::atoi(argv[4]), std::atof(argv[5]));
    } else {
        // Also reached by "flight" when SECONDS is left out.
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    return 0;
}
