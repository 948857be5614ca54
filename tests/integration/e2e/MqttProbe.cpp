/*
 * Connects a Paho client whose callback thread puts incoming messages into an inbox, which
 * waitFor() empties on the test thread. One mutex guards the inbox and a condition variable
 * reports arrivals. Subscribe before causing the message you want to wait for.
 */
#include "e2e/MqttProbe.h"

#include <unistd.h>

#include <atomic>

namespace kvz::test_support {
namespace {

std::string probeId() {
    static std::atomic<unsigned> counter{0};
    return "mrp-probe-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

constexpr std::chrono::seconds kWait{5};

}  // namespace

MqttProbe::MqttProbe(const std::string& uri) : m_client(uri, probeId()) {
    // Set before connecting, so the callback is in place for the first message.
    m_client.set_message_callback([this](mqtt::const_message_ptr message) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inbox.push_back({message->get_topic(), message->to_string()});
        m_arrived.notify_all();
    });
    mqtt::connect_options options;
    // A clean session starts without subscriptions or queued messages from an earlier one.
    options.set_clean_session(true);
    options.set_connect_timeout(3);
    if (!m_client.connect(options)->wait_for(kWait)) {
        throw mqtt::exception(-1, "probe could not connect to " + uri);
    }
}

MqttProbe::~MqttProbe() {
    try {
        if (m_client.is_connected()) {
            m_client.disconnect()->wait_for(std::chrono::seconds(2));
        }
    } catch (const mqtt::exception&) {
        // The broker may already be gone.
    }
}

void MqttProbe::subscribe(const std::string& topic) {
    m_client.subscribe(topic, 0)->wait_for(kWait);
}

void MqttProbe::publish(const std::string& topic, const std::string& payload) {
    m_client.publish(topic, payload.data(), payload.size(), 0, false)->wait_for(kWait);
}

std::optional<MqttProbe::Message> MqttProbe::waitFor(const Predicate& predicate,
                                                     std::chrono::milliseconds timeout) {
    // The end is fixed once, so a stream of messages that do not match cannot prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        while (!m_inbox.empty()) {
            Message message = std::move(m_inbox.front());
            m_inbox.pop_front();
            // The predicate runs with the mutex held and must not call waitFor() on this probe. A
            // message it turns down is gone for later waits.
            if (predicate(message)) {
                return message;
            }
        }
        // A message that lands just as the time runs out is still looked at before giving up.
        if (m_arrived.wait_until(lock, deadline) == std::cv_status::timeout && m_inbox.empty()) {
            return std::nullopt;
        }
    }
}

}  // namespace kvz::test_support
