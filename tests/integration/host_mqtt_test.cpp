// The host's Paho transport behind an MqttClient, against a mosquitto broker of the test's own:
// delivery, payloads that are not JSON objects, callback exceptions, parallel delivery, the bounds
// of the messages that wait for a delivery thread, publishing and re-subscription after the broker
// restarts, and the host's own publications (kept from it over MQTT 5, handed back over
// MQTT 3.1.1). The other side is the mosquitto command-line clients, in processes of their own, or
// a Paho client of the test's own for payloads too large for a command line.
#include <Poco/AutoPtr.h>
#include <Poco/JSON/Object.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/MosquittoBroker.h"
#include "e2e/MqttProbe.h"
#include "e2e/MqttVersionGate.h"
#include "host/mqtt/PahoTransport.h"
#include "kvz/MqttClient.h"
#include "support/LogCapture.h"
#include "support/PahoTransportFixture.h"
#include "support/loopback_port.h"

namespace {

using namespace std::chrono_literals;
using kvz::host::PahoTransport;
using kvz::test_support::ChildProcess;

class PahoTransportTest : public kvz::test_support::PahoTransportFixture {
  protected:
    PahoTransportTest() : PahoTransportFixture("test.mqtt") {}
};

// Catches messages that do not reach the subscribed callback, or reach it with the wrong topic
// or a payload that was not parsed into the object.
TEST_F(PahoTransportTest, DeliversParsedObjectsWithTheirTopic) {
    record("t/a");
    startConnected();
    broker.publish("t/a", R"({"n":"1","extra":[1,2]})");
    ASSERT_TRUE(waitReceived(1));
    EXPECT_EQ(std::vector<std::string>{"t/a#1"}, receivedSoFar());
}

struct BadPayload {
    const char* name;
    const char* payload;
    friend void PrintTo(const BadPayload& c, std::ostream* os) { *os << c.name; }
};

class PahoTransportDrops : public PahoTransportTest,
                           public ::testing::WithParamInterface<BadPayload> {};

// Catches a payload that is not a JSON object reaching the callback, being dropped silently, or
// stopping the deliveries that follow it.
TEST_P(PahoTransportDrops, NonObjectPayloadWithAWarning) {
    record("t/a");
    startConnected();
    broker.publish("t/a", GetParam().payload);
    broker.publish("t/a", R"({"n":"after"})");
    ASSERT_TRUE(waitReceived(1));
    EXPECT_TRUE(capture->waitFor(std::regex("^Warning mqtt message on t/a is not "), 5s));
    EXPECT_EQ(std::vector<std::string>{"t/a#after"}, receivedSoFar());
}

// Deep enough to exhaust a delivery thread's stack if the parser's depth were unbounded.
const std::string kDeepNesting = std::string(100000, '[');

const BadPayload kBadPayloads[] = {
    {"NotJson", "open the replay"},
    {"Array", "[1,2,3]"},
    {"Number", "42"},
    {"String", "\"text\""},
    {"Empty", ""},
    {"Truncated", "{\"n\":"},
    {"DeeplyNested", kDeepNesting.c_str()},
};

INSTANTIATE_TEST_SUITE_P(Payloads, PahoTransportDrops, ::testing::ValuesIn(kBadPayloads),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches an exception from the plugin's callback that is not logged, or that ends delivery.
TEST_F(PahoTransportTest, LogsACallbackExceptionAndGoesOn) {
    client->Subscribe(
        [this](const Poco::JSON::Object& message, std::string) {
            if (message.has("boom")) {
                throw std::logic_error("no plan with plan_id \"7\"");
            }
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(message.getValue<std::string>("n"));
            changed.notify_all();
        },
        "t/a", 0);
    startConnected();
    broker.publish("t/a", R"({"boom":true})");
    EXPECT_TRUE(capture->waitFor(
        std::regex("^Error mqtt message on t/a failed: no plan with plan_id \"7\"$"), 10s));
    broker.publish("t/a", R"({"n":"next"})");
    ASSERT_TRUE(waitReceived(1));
    EXPECT_EQ(std::vector<std::string>{"next"}, receivedSoFar());
}

// Catches callbacks run on Paho's own callback thread (or any single thread): the first one
// blocks until the second has run, which only works when they run on different threads.
TEST_F(PahoTransportTest, ABlockedCallbackDoesNotHoldBackTheNext) {
    bool fastRan = false;
    bool slowSawFast = false;
    client->Subscribe(
        [&](const Poco::JSON::Object&, std::string) {
            std::unique_lock<std::mutex> lock(mutex);
            slowSawFast = changed.wait_for(lock, 10s, [&] { return fastRan; });
            received.push_back("slow");
            changed.notify_all();
        },
        "t/slow", 0);
    client->Subscribe(
        [&](const Poco::JSON::Object&, std::string) {
            std::lock_guard<std::mutex> lock(mutex);
            fastRan = true;
            received.push_back("fast");
            changed.notify_all();
        },
        "t/fast", 0);
    startConnected();
    broker.publish("t/slow", "{}");
    broker.publish("t/fast", "{}");
    ASSERT_TRUE(waitReceived(2));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(slowSawFast);
}

// Holds the callbacks that pass it until it is opened, and counts those waiting. Any thread may
// call every member.
class Gate {
  public:
    void pass() {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait_for(lock, 30s, [this] { return m_open; });
        --m_waiting;
    }
    void open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    bool waitWaiting(std::size_t n, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_waiting >= n; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_waiting = 0;
    bool m_open = false;
};

// The transport with a gate that callbacks may wait at; it opens before the transport stops.
// Its delivery threads are few, and commands may wait for them as long as the test takes.
class PahoTransportHeld : public PahoTransportTest {
  protected:
    static constexpr std::size_t kThreads = 4;

    PahoTransportHeld() {
        delivery.maxThreads = kThreads;
        delivery.keepThreads = kThreads;
        delivery.maxWait = std::chrono::minutes(10);
    }
    void TearDown() override {
        gate.open();
        PahoTransportTest::TearDown();
    }

    Gate gate;
};

// A JSON object of exactly `bytes` bytes whose "n" member is the given text.
std::string objectOfSize(const std::string& n, std::size_t bytes) {
    const std::string head = R"({"n":")" + n + R"(","pad":")";
    return head + std::string(bytes - head.size() - 2, 'x') + "\"}";
}

// Catches messages that wait for a delivery thread bounded by their count alone: while every
// delivery thread is held, the queue takes payloads up to its byte bound and drops the rest with a
// warning each; once the threads are free it delivers what it took and goes on with new messages.
TEST_F(PahoTransportHeld, WaitingMessagesAreBoundedByTheirBytes) {
    constexpr std::size_t kSize = 1024 * 1024;
    constexpr std::size_t kFit = PahoTransport::kMaxWaitingBytes / kSize;
    constexpr std::size_t kOver = 8;
    client->Subscribe(
        [this](const Poco::JSON::Object& message, std::string) {
            gate.pass();
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(message.getValue<std::string>("n"));
            changed.notify_all();
        },
        "t/big", 0);
    record("t/mark");
    startConnected();
    kvz::test_support::MqttProbe publisher(broker.uri());
    // First every delivery thread is taken, so that nothing leaves the queue while it fills.
    for (std::size_t i = 0; i < kThreads; ++i) {
        publisher.publish("t/big", objectOfSize("held", kSize));
    }
    ASSERT_TRUE(gate.waitWaiting(kThreads, 20s));
    for (std::size_t i = 0; i < kFit + kOver; ++i) {
        publisher.publish("t/big", objectOfSize("queued", kSize));
    }
    // Messages arrive in order: once this small one is dropped, every big one has arrived.
    publisher.publish("t/mark", R"({"n":"mark"})");
    ASSERT_TRUE(capture->waitFor(std::regex("^Warning mqtt message on t/mark dropped: "), 30s));
    const std::regex bigDropped("^Warning mqtt message on t/big dropped: 1048576 bytes do not fit");
    EXPECT_EQ(kOver, logged(bigDropped));
    gate.open();
    ASSERT_TRUE(waitReceived(kThreads + kFit));
    publisher.publish("t/mark", R"({"n":"after"})");
    ASSERT_TRUE(waitReceived(kThreads + kFit + 1));
    const std::vector<std::string> all = receivedSoFar();
    EXPECT_EQ(kThreads + kFit + 1, all.size());
    EXPECT_EQ("t/mark#after", all.back());
}

// Catches publications that claim success while there is no broker connection, or that do not
// reach subscribers once there is one.
TEST_F(PahoTransportTest, PublishesThroughTheBrokerOnceConnected) {
    EXPECT_FALSE(client->PublishMessage("{}", "t/reply", 0, 0, 1));
    startConnected();
    const auto subscriber = broker.subscriber("t/reply");
    EXPECT_TRUE(client->PublishMessage(R"({"type":"response"})", "t/reply", 0, 0, 1));
    EXPECT_TRUE(subscriber->waitForLine(ChildProcess::Stream::out,
                                        std::regex(R"(^\{"type":"response"\}$)"), 10s))
        << subscriber->transcript();
}

// Catches replies refused while the transport has not yet written out those before them (on a
// busy machine its sender thread lags behind a burst of quick answers): with Paho's default, the
// 101st waiting publish failed. A paused broker holds them back; each must be taken, and arrive.
TEST_F(PahoTransportTest, ABurstOfRepliesWaitsForTheSocket) {
    constexpr std::size_t kReplies = 300;
    // Large enough that the sockets' buffers hold few of them while the broker reads nothing.
    const std::string payload =
        R"({"type":"response","pad":")" + std::string(256 * 1024, 'x') + R"("})";
    startConnected();
    kvz::test_support::MqttProbe subscriber(broker.uri());
    subscriber.subscribe("t/reply");
    broker.pause();
    std::size_t taken = 0;
    for (std::size_t i = 0; i < kReplies; ++i) {
        taken += client->PublishMessage(payload, "t/reply", 0, 0, 1) ? 1 : 0;
    }
    broker.resume();
    EXPECT_EQ(kReplies, taken);
    std::size_t arrived = 0;
    subscriber.waitFor(
        [&](const kvz::test_support::MqttProbe::Message&) { return ++arrived >= taken; }, 30s);
    EXPECT_EQ(taken, arrived);
}

// Catches a transport that does not reconnect after the broker went away, or reconnects without
// subscribing its topics again (a clean session has none).
TEST_F(PahoTransportTest, SubscribesAgainAfterTheBrokerRestarts) {
    record("t/a");
    startConnected();
    const std::size_t before = capture->count();
    broker.stop();
    ASSERT_TRUE(capture->waitFor(std::regex("^Warning mqtt connection to .* lost"), 10s, before));
    broker.start();
    ASSERT_TRUE(
        capture->waitFor(std::regex("mqtt connected to .*, 1 topics subscribed$"), 15s, before));
    broker.publish("t/a", R"({"n":"again"})");
    ASSERT_TRUE(waitReceived(1));
    EXPECT_EQ(std::vector<std::string>{"t/a#again"}, receivedSoFar());
}

// Through the broker as it is (MQTT 5), or through a gate that makes it a broker of MQTT 3.1.1
// only; one delivery thread, so that messages reach the callback in the order they arrived.
class PahoTransportVersions : public kvz::test_support::PahoTransportFixture,
                              public ::testing::WithParamInterface<bool> {
  protected:
    PahoTransportVersions() : PahoTransportFixture("test.mqtt.versions") {
        delivery.keepThreads = 1;
        delivery.maxThreads = 1;
    }
    std::string transportUri() override { return gate ? gate->uri() : broker.uri(); }

    const bool only311 = GetParam();
    std::unique_ptr<kvz::test_support::MqttVersionGate> gate =
        only311 ? std::make_unique<kvz::test_support::MqttVersionGate>(broker.port()) : nullptr;
};

// Catches the host's own publications handed back to it by an MQTT 5 broker (each reply of the
// plugin, on the topic it listens to, one more message for a delivery thread), and a broker of
// MQTT 3.1.1 that the transport does not connect to, or whose messages it loses.
TEST_P(PahoTransportVersions, OwnPublicationsComeBackOnlyOverMqtt311) {
    record("t/a");
    startConnected();
    kvz::test_support::MqttProbe probe(broker.uri());
    probe.subscribe("t/a");
    ASSERT_TRUE(client->PublishMessage(R"({"n":"own"})", "t/a", 0, 0, 1));
    // Once the probe has it, the broker has handed the host's publication to every subscriber:
    // what the host gets after that comes after it.
    ASSERT_TRUE(probe.waitFor(
        [](const kvz::test_support::MqttProbe::Message& m) {
            return m.payload.find("own") != std::string::npos;
        },
        10s));
    probe.publish("t/a", R"({"n":"other"})");
    const std::vector<std::string> expected = only311
                                                  ? std::vector<std::string>{"t/a#own", "t/a#other"}
                                                  : std::vector<std::string>{"t/a#other"};
    ASSERT_TRUE(waitReceived(expected.size())) << ::testing::PrintToString(receivedSoFar());
    EXPECT_EQ(expected, receivedSoFar());
    EXPECT_EQ(only311 ? 1u : 0u, logged(std::regex("does not speak MQTT 5: connecting with MQTT "
                                                   "3.1.1")));
    if (gate) {
        EXPECT_EQ(1, gate->refused());
    }
}

INSTANTIATE_TEST_SUITE_P(Brokers, PahoTransportVersions, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Mqtt311Only" : "Mqtt5";
                         });

// Catches a connect that the transport stopped waiting for but Paho carried on with and completed
// (the broker answered late, as a loaded machine's may): the client was then connected while the
// transport took itself for disconnected, never subscribed, and failed every later connect.
TEST_F(PahoTransportTest, TakesUpAConnectThatCameThroughAfterItGaveUpWaiting) {
    record("t/a");
    broker.pause();
    transport->start();
    const bool gaveUp = capture
                            ->waitFor(std::regex("^Warning mqtt connect to .* failed: .*no answer "
                                                 "from the broker"),
                                      20s)
                            .has_value();
    broker.resume();
    ASSERT_TRUE(gaveUp) << broker.transcript();
    ASSERT_TRUE(capture->waitFor(kConnected, 15s)) << broker.transcript();
    broker.publish("t/a", R"({"n":"late"})");
    ASSERT_TRUE(waitReceived(1));
    EXPECT_EQ(std::vector<std::string>{"t/a#late"}, receivedSoFar());
}

// Catches a subscription made while connected that is only recorded, not sent to the broker.
TEST_F(PahoTransportTest, SubscribesAtOnceWhenAlreadyConnected) {
    startConnected();
    record("t/late");
    ASSERT_TRUE(broker.waitForSubscription("t/late", 10s)) << broker.transcript();
    broker.publish("t/late", R"({"n":"x"})");
    ASSERT_TRUE(waitReceived(1));
    ASSERT_FALSE(receivedSoFar().empty());
    EXPECT_EQ("t/late#x", receivedSoFar().front());
}

// Catches a stop that waits out the connect of a broker that never answers (Paho gives up after
// 6 s), which keeps a signal from ending the host within 2 s.
TEST(PahoTransportUnanswered, StopDoesNotWaitForTheConnect) {
    kvz::test_support::unanswered_port port;
    Poco::AutoPtr<kvz::test_support::LogCapture> capture =
        new kvz::test_support::LogCapture("test.mqtt.unanswered");
    kvz::MqttClient client;
    auto transport = std::make_unique<PahoTransport>(
        "tcp://127.0.0.1:" + std::to_string(port.port()), client, capture->logger());
    transport->start();
    // Time for the supervisor to send its connect; a stop before it would find nothing to wait for.
    std::this_thread::sleep_for(300ms);
    const auto before = std::chrono::steady_clock::now();
    transport->stop();
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count(),
              2.0);
    transport.reset();
    capture->detach();
}

}  // namespace
