#include "host/mqtt/PahoTransport.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Logger.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <new>
#include <vector>

#include "host/log/MessageSummary.h"

namespace kvz::host {
namespace {

std::string uniqueClientId() {
    static std::atomic<unsigned> counter{0};
    return "mukvz-host-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

// No error handler is set on the TLS options: Paho keeps a pointer to the copy of them that
// connect() takes and calls the handler through it after that copy is gone. ConnectFailureLog
// finds out itself why a TLS connect failed.
mqtt::ssl_options tlsOptions(const MqttSettings& settings) {
    mqtt::ssl_options tls;
    if (!settings.caFile.empty()) {
        tls.set_trust_store(settings.caFile);
    }
    if (!settings.certFile.empty()) {
        tls.set_key_store(settings.certFile);
        tls.set_private_key(settings.keyFile.empty() ? settings.certFile : settings.keyFile);
    }
    tls.set_enable_server_cert_auth(true);
    // Also checks that the certificate names the host of the broker's address.
    tls.set_verify(true);
    return tls;
}

// Publishes are refused while not connected (publish says so); the publishes Paho may hold are
// bounded by kMaxQueuedPublishes rather than its default. A client made for MQTT 5 connects with
// 3.1.1 too.
mqtt::create_options createOptions() {
    mqtt::create_options options(MQTTVERSION_5);
    options.set_send_while_disconnected(false);
    options.set_max_buffered_messages(static_cast<int>(PahoTransport::kMaxQueuedPublishes));
    return options;
}

constexpr std::chrono::seconds kTokenWait{5};
// How long Paho itself waits for a broker's answer to a connect: longer than the transport's own
// wait, so that the transport decides when a broker that does not answer is given up on (and
// says so), while a late answer still completes the connect inside Paho, which connectOnce then
// takes up.
constexpr std::chrono::seconds kPahoConnectTimeout{6};

mqtt::connect_options connectOptions(const MqttSettings& settings, int version) {
    mqtt::connect_options options;
    options.set_mqtt_version(version);
    if (version >= MQTTVERSION_5) {
        options.set_clean_start(true);
    } else {
        options.set_clean_session(true);
    }
    options.set_keep_alive_interval(20);
    options.set_connect_timeout(kPahoConnectTimeout);
    options.set_automatic_reconnect(false);
    if (settings.tls()) {
        options.set_ssl(tlsOptions(settings));
    }
    if (!settings.user.empty()) {
        options.set_user_name(settings.user);
    }
    if (!settings.password.empty()) {
        options.set_password(settings.password);
    }
    return options;
}

// How long a stop waits for the broker to acknowledge that the topics are unsubscribed.
constexpr std::chrono::seconds kUnsubscribeWait{1};
// How long the supervisor waits for the broker before it looks whether it is to stop.
constexpr std::chrono::milliseconds kStopSlice{50};
// MQTT payloads handed to the plugin are nested at most 256 levels deep.
constexpr int kMaxPayloadDepth = 256;

std::string reasonOf(const std::exception& e) {
    const auto* poco = dynamic_cast<const Poco::Exception*>(&e);
    return poco ? poco->displayText() : std::string(e.what());
}

}  // namespace

DeliveryPool::Limits PahoTransport::deliveryLimits() {
    DeliveryPool::Limits limits{};
    limits.maxThreads = kMaxDeliveryThreads;
    limits.keepThreads = kDeliveryThreads;
    limits.maxWait = kMaxCommandWait;
    limits.growAfter = kGrowAfter;
    limits.idleLinger = kIdleLinger;
    limits.capacity = kMaxWaitingMessages;
    limits.byteCapacity = kMaxWaitingBytes;
    limits.runningByteCapacity = kMaxRunningBytes;
    return limits;
}

PahoTransport::PahoTransport(MqttSettings settings, MqttClient& client, Poco::Logger& log,
                             const DeliveryPool::Limits& delivery)
    : m_settings(std::move(settings)),
      m_uri(m_settings.uri),
      m_client(client),
      m_log(log),
      m_failures(m_settings, log, static_cast<int>(kReconnectPause.count())),
      m_delivery(delivery),
      m_paho(m_uri, uniqueClientId(), createOptions()) {
    m_paho.set_connection_lost_handler(
        [this](const std::string& cause) { onConnectionLost(cause); });
    m_paho.set_message_callback([this](mqtt::const_message_ptr message) { onMessage(message); });
}

PahoTransport::~PahoTransport() {
    stop();
}

void PahoTransport::start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_supervisor.joinable() && !m_stopping) {
        m_supervisor = std::thread([this] { supervise(); });
    }
}

void PahoTransport::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_connected = false;
    }
    m_wake.notify_all();
    if (m_supervisor.joinable()) {
        m_supervisor.join();
    }
    try {
        // Unsubscriptions still waiting for the broker's acknowledgement are let finish first:
        // a broker that is still answering them when the socket closes may drop the
        // DISCONNECT unread and see a broken connection instead of a clean one.
        std::vector<mqtt::token_ptr> pending;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            pending.swap(m_unsubscribing);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (const auto& token : pending) {
            token->wait_until(deadline);
        }
        if (m_paho.is_connected()) {
            m_paho.disconnect()->wait_for(std::chrono::seconds(1));
        }
    } catch (const mqtt::exception&) {
        // Going away anyway; the broker notices the closed socket.
    }
    m_delivery.stop();
    logLeftOut();
}

bool PahoTransport::drainUntil(std::chrono::steady_clock::time_point deadline) {
    bool connected = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_draining = true;
        connected = m_connected;
    }
    if (connected) {
        // The broker's acknowledgement follows every message it sent before: once it is here,
        // each command that the broker gave this host is queued.
        unsubscribeAllAt(std::min(deadline, std::chrono::steady_clock::now() + kUnsubscribeWait));
    }
    const std::size_t busy = m_delivery.busy();
    if (busy == 0) {
        return true;
    }
    m_log.information("mqtt stopping: %z commands still to finish", busy);
    if (m_delivery.drainUntil(deadline)) {
        return true;
    }
    m_log.warning("mqtt stopping: %z commands did not finish in time", m_delivery.busy());
    return false;
}

void PahoTransport::unsubscribeAllAt(std::chrono::steady_clock::time_point deadline) {
    std::map<std::string, int> topics;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        topics = m_topics;
    }
    try {
        std::vector<mqtt::token_ptr> tokens;
        for (const auto& entry : topics) {
            tokens.push_back(m_paho.unsubscribe(brokerTopic(entry.first)));
        }
        for (const auto& token : tokens) {
            token->wait_until(deadline);
        }
    } catch (const mqtt::exception& e) {
        m_log.warning("mqtt unsubscribe at %s failed: %s", m_uri, std::string(e.what()));
    }
}

void PahoTransport::logLeftOut() {
    if (const std::size_t leftOut = m_expiredLines.takeLeftOut(); leftOut > 0) {
        m_log.warning(
            "mqtt commands dropped for waiting too long: lines left out since the last "
            "one: %z",
            leftOut);
    }
    if (const std::size_t leftOut = m_failedLines.takeLeftOut(); leftOut > 0) {
        m_log.error("mqtt messages failed: lines left out since the last one: %z", leftOut);
    }
}

std::string PahoTransport::brokerTopic(const std::string& topic) const {
    return m_settings.shareGroup.empty() ? topic : "$share/" + m_settings.shareGroup + "/" + topic;
}

void PahoTransport::supervise() {
    for (;;) {
        try {
            if (!superviseOnce()) {
                return;
            }
        } catch (const std::exception& e) {
            // Only an allocation can fail here; the next round tries again.
            logFailure("mqtt supervisor", e);
            pause(kReconnectPause);
        }
    }
}

// One round of the supervisor: false once stopping.
bool PahoTransport::superviseOnce() {
    if (stopping()) {
        return false;
    }
    if (linkUp()) {
        pause(std::chrono::milliseconds(1000));
    } else if (!connectOnce()) {
        pause(kReconnectPause);
    }
    return true;
}

bool PahoTransport::stopping() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopping;
}

bool PahoTransport::linkUp() {
    // Asked of Paho outside our lock: its callbacks take our lock while Paho may hold its own.
    const bool up = m_paho.is_connected();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!up || m_lost) {
        m_connected = false;
        m_lost = false;
    }
    return m_connected;
}

// A connect given up on (no answer within kTokenWait) goes on inside Paho, which may still
// complete it when the broker answers late; the client is then connected already, and a new
// connect would fail for as long as it stays so. Such a connection is taken up as it is.
bool PahoTransport::connectOnce() {
    try {
        if (!m_paho.is_connected() &&
            !waitUnlessStopping(m_paho.connect(connectOptions(m_settings, version())))) {
            return false;
        }
    } catch (const mqtt::exception& e) {
        if (refusedVersion5(e)) {
            return connectOnce();
        }
        m_failures.failed(e, [this] { return stopping(); });
        std::lock_guard<std::mutex> lock(m_mutex);
        m_problem =
            m_failures.lastReason().empty() ? std::string(e.what()) : m_failures.lastReason();
        return false;
    }
    m_failures.connected();
    std::map<std::string, int> topics;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connected = true;
        m_lost = false;
        if (!m_draining) {
            topics = m_topics;
        }
    }
    subscribeAll(topics);
    return true;
}

int PahoTransport::version() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_version;
}

// A broker of MQTT 3.1.1 answers an MQTT 5 connect with return code 1 ("unacceptable protocol
// version"): the transport speaks 3.1.1 to it from then on.
bool PahoTransport::refusedVersion5(const mqtt::exception& e) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_version != MQTTVERSION_5 || e.get_return_code() != kRefusedVersion) {
            return false;
        }
        m_version = MQTTVERSION_3_1_1;
    }
    m_log.information(
        "mqtt broker at %s does not speak MQTT 5: connecting with MQTT 3.1.1, which "
        "hands the host's own publications back to it",
        m_uri);
    return true;
}

// Over MQTT 5 the broker keeps what the host publishes from the host's own subscriptions: the
// plugin answers on the topic it listens to, and each reply would otherwise come back to it as
// one more message for a delivery thread. A shared subscription may not ask for that (the broker
// would take it for a protocol error); neither can MQTT 3.1.1.
mqtt::subscribe_options PahoTransport::subscribeOptions() const {
    const bool noLocal = version() == MQTTVERSION_5 && m_settings.shareGroup.empty();
    return mqtt::subscribe_options(noLocal);
}

// Waits for the token at most kTokenWait, a slice at a time so that a stop need not wait for a
// broker that does not answer. False when stopping; throws mqtt::exception when the token failed or
// no answer came in time.
bool PahoTransport::waitUnlessStopping(const mqtt::token_ptr& token) {
    const auto deadline = std::chrono::steady_clock::now() + kTokenWait;
    while (!token->wait_for(kStopSlice)) {
        if (stopping()) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw mqtt::exception(-1, kNoAnswer);
        }
    }
    return true;
}

void PahoTransport::subscribeAll(const std::map<std::string, int>& topics) {
    std::vector<mqtt::token_ptr> tokens;
    try {
        for (const auto& [topic, qos] : topics) {
            tokens.push_back(m_paho.subscribe(brokerTopic(topic), qos, subscribeOptions()));
        }
        for (const auto& token : tokens) {
            token->wait_for(kTokenWait);
        }
    } catch (const mqtt::exception& e) {
        m_log.warning("mqtt subscribe at %s failed: %s", m_uri, std::string(e.what()));
        return;
    }
    m_log.information("mqtt connected to %s, %d topics subscribed", m_uri,
                      static_cast<int>(topics.size()));
}

void PahoTransport::pause(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait_for(lock, duration, [this] { return m_stopping || m_lost; });
}

std::string PahoTransport::connectionProblem() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connected && !m_lost ? std::string() : m_problem;
}

void PahoTransport::onConnectionLost(const std::string& cause) {
    // Paho's callback thread.
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) {
            return;
        }
        m_lost = true;
        m_problem = cause.empty() ? "connection lost" : "connection lost: " + cause;
    }
    m_wake.notify_all();
    try {
        m_log.warning("mqtt connection to %s lost%s", m_uri, cause.empty() ? "" : ": " + cause);
    } catch (const std::exception& e) {
        logFailure("mqtt connection lost", e);
    }
}

void PahoTransport::subscribe(const std::string& topic, int qos) {
    bool connected = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_topics[topic] = qos;
        connected = m_connected && !m_draining;
    }
    // While not connected, the supervisor subscribes the topic once the connection is up.
    if (connected) {
        try {
            m_paho.subscribe(brokerTopic(topic), qos, subscribeOptions());
        } catch (const mqtt::exception& e) {
            m_log.warning("mqtt subscribe %s failed: %s", topic, std::string(e.what()));
        }
    }
}

void PahoTransport::unsubscribe(const std::string& topic) {
    bool connected = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_topics.erase(topic);
        connected = m_connected;
    }
    if (connected) {
        try {
            mqtt::token_ptr token = m_paho.unsubscribe(brokerTopic(topic));
            std::lock_guard<std::mutex> lock(m_mutex);
            m_unsubscribing.erase(
                std::remove_if(m_unsubscribing.begin(), m_unsubscribing.end(),
                               [](const mqtt::token_ptr& t) { return t->is_complete(); }),
                m_unsubscribing.end());
            m_unsubscribing.push_back(std::move(token));
        } catch (const mqtt::exception& e) {
            m_log.warning("mqtt unsubscribe %s failed: %s", topic, std::string(e.what()));
        }
    }
}

bool PahoTransport::publish(const std::string& topic, const std::string& payload, int qos,
                            bool retained) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_connected) {
            return false;
        }
    }
    try {
        m_paho.publish(topic, payload.data(), payload.size(), qos, retained);
        return true;
    } catch (const mqtt::exception& e) {
        m_log.warning("mqtt publish on %s failed: %s", topic, std::string(e.what()));
        return false;
    }
}

void PahoTransport::onMessage(const mqtt::const_message_ptr& message) {
    // Paho's callback thread: must return quickly, so the work goes to the delivery threads.
    try {
        queueMessage(message);
    } catch (const std::exception& e) {
        logFailure("mqtt message not queued", e);
    }
}

void PahoTransport::queueMessage(const mqtt::const_message_ptr& message) {
    const std::size_t bytes = message->get_payload_str().size();
    if (bytes > kMaxPayloadBytes) {
        m_log.warning("mqtt message on %s dropped: payload of %z bytes is over %z bytes",
                      message->get_topic(), bytes, kMaxPayloadBytes);
        return;
    }
    // The task shares Paho's copy of the message: nothing is copied while it waits.
    const bool queued = m_delivery.post(
        [this, message](const DeliveryPool::Start& start) mutable {
            begin(std::move(message), start);
        },
        bytes);
    if (!queued) {
        m_log.warning(
            "mqtt message on %s dropped: %z bytes do not fit the delivery queue (at most %z "
            "messages and %z bytes wait) or it has stopped",
            message->get_topic(), bytes, kMaxWaitingMessages, kMaxWaitingBytes);
    }
}

void PahoTransport::begin(mqtt::const_message_ptr message, const DeliveryPool::Start& start) {
    if (start.expired) {
        expire(message->get_topic(), start.waited);
    } else {
        deliver(std::move(message));
    }
}

// A command whose sender has given up by now is not carried out late.
void PahoTransport::expire(const std::string& topic, std::chrono::steady_clock::duration waited) {
    if (const LogRateBound::Admission line = m_expiredLines.admit(); line.write) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
        m_log.warning(
            "mqtt message on %s dropped: it waited %d ms for a delivery thread, over the %d ms a "
            "command may wait (at most %z commands and %z MiB in flight)%s",
            topic, static_cast<int>(ms), static_cast<int>(m_delivery.limits().maxWait.count()),
            m_delivery.limits().maxThreads, m_delivery.limits().runningByteCapacity >> 20,
            LogRateBound::leftOutNote(line.leftOut));
    }
}

void PahoTransport::deliver(mqtt::const_message_ptr message) {
    // A delivery worker thread: the plugin's callback runs here.
    const std::string topic = message->get_topic();
    const std::size_t bytes = message->get_payload_str().size();
    Poco::JSON::Object::Ptr object;
    try {
        // Nesting is bounded: the parser recurses once per level, and a payload of a few hundred
        // kilobytes of brackets would otherwise exhaust the worker's stack.
        Poco::JSON::Parser parser;
        parser.setDepth(kMaxPayloadDepth);
        const Poco::Dynamic::Var value = parser.parse(message->get_payload_str());
        if (value.type() == typeid(Poco::JSON::Object::Ptr)) {
            object = value.extract<Poco::JSON::Object::Ptr>();
        }
    } catch (const std::bad_alloc&) {
        m_log.warning("mqtt message on %s dropped: out of memory while parsing its %z bytes", topic,
                      bytes);
        return;
    } catch (const std::exception& e) {
        m_log.warning("mqtt message on %s is not JSON, dropped: %s", topic, reasonOf(e));
        return;
    }
    // The parsed object is all the plugin needs; the payload goes before the callback runs.
    message.reset();
    if (object.isNull()) {
        m_log.warning("mqtt message on %s is not a JSON object, dropped", topic);
        return;
    }
    hand(topic, *object, bytes);
}

void PahoTransport::hand(const std::string& topic, const Poco::JSON::Object& object,
                         std::size_t bytes) {
    std::string reason;
    try {
        m_client.deliver(topic, object);
        return;
    } catch (const std::exception& e) {
        reason = reasonOf(e);
    } catch (...) {
        reason = "unknown exception";
    }
    if (const LogRateBound::Admission line = m_failedLines.admit(); line.write) {
        m_log.error("mqtt message on %s failed: %s%s%s", topic, reason,
                    MessageSummary::of(object, bytes), LogRateBound::leftOutNote(line.leftOut));
    }
}

void PahoTransport::logFailure(const char* what, const std::exception& e) noexcept {
    try {
        m_log.error("%s: %s", std::string(what), reasonOf(e));
    } catch (...) {
        // Not even the log line could be made; nothing else is left to tell.
    }
}

}  // namespace kvz::host
