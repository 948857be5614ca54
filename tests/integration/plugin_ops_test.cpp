// What the plugin tells its operators, against a real loopback RPC server: the link's life in the
// log, the health route, and the metrics page (checked by promtool) with counters
// that move as calls are answered, fail and time out.
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPResponse.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kvz/MqttClient.h"
#include "kvz/WebApiBasic.h"
#include "pluginmrp/PluginMissionReplay.h"
#include "rpc/frame_codec.h"
#include "support/FakeHttp.h"
#include "support/LogCapture.h"
#include "support/MetricsPage.h"
#include "support/bounded_test.h"
#include "support/rpc_test_server.h"

namespace {

using namespace std::chrono_literals;
using kvz::test_support::LogLine;
using kvz::test_support::metricValue;
using kvz::test_support::rpc_test_server;
using Clock = std::chrono::steady_clock;

const std::string kTopic =
    "/mukvz/mrp/FBE242B9-B226-4401-A340-36ABD4D753AD/DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30/cmd";
const char* const kOutcomes[] = {"answered",  "service_error", "timeout",
                                 "link_down", "too_large",     "other"};

// Polls until the condition holds, at most 15 s.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + 15s;
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct Reply {
    int status = 0;
    std::string contentType;
    std::string body;
};

class PluginOps : public kvz::test_support::bounded_test {
  protected:
    PluginOps() : bounded_test(std::chrono::seconds(40)) {}

    void start() { plugin->start(web, mqtt, server.host(), server.port()); }

    Reply get(const std::string& path, const std::string& method = "GET") {
        kvz::test_support::FakeRequest request(method, "");
        kvz::test_support::FakeResponse response;
        EXPECT_TRUE(web->dispatch(path, request, response)) << path;
        return {static_cast<int>(response.getStatus()), response.getContentType(), response.body()};
    }
    std::string metrics() { return get("/mukvz/mrp/metrics").body; }
    Poco::JSON::Object::Ptr health(int& status) {
        const Reply reply = get("/mukvz/mrp/health", "HEAD");
        status = reply.status;
        EXPECT_EQ("application/json", reply.contentType);
        return Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
    }

    // POSTs to an operation's route: "ok" when it answered, else the exception's text.
    std::string post(const std::string& operation, const std::string& body) {
        kvz::test_support::FakeRequest request("POST", body);
        kvz::test_support::FakeResponse response;
        try {
            web->dispatch("/mukvz/mrp/" + operation, request, response);
            return "ok";
        } catch (const std::future_error&) {
            // Judged by type alone: the object is shared with the client's I/O thread.
            return "broken promise";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    std::vector<LogLine> linkLines() const {
        std::vector<LogLine> lines;
        for (const LogLine& line : log.lines()) {
            if (line.line >= 640) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    std::string server_text() const { return "127.0.0.1:" + std::to_string(server.port()); }

    kvz::test_support::ScopedLogCapture log;
    rpc_test_server server;
    std::shared_ptr<kvz::WebApiBasic> web = std::make_shared<kvz::WebApiBasic>();
    std::shared_ptr<kvz::MqttClient> mqtt = std::make_shared<kvz::MqttClient>();
    std::shared_ptr<kvz::PluginMissionReplay> plugin = kvz::PluginMissionReplay::createInstance();
};

// Catches a link failure that is not logged, logged without the server, the reason or the calls
// that failed with it, logged more than once, and a recovery that is not logged.
TEST_F(PluginOps, LinkDownAndBackAreLogged) {
    server.set_handler(rpc_test_server::silent());
    start();
    ASSERT_TRUE(server.wait_for_accepted(1, 5s));
    auto pending = std::async(std::launch::async, [this] { return post("getConfig", "{}"); });
    ASSERT_TRUE(server.wait_for_calls(1, 5s));
    ::testing::internal::CaptureStdout();
    server.stop_listening();
    server.close_connections();
    ASSERT_TRUE(eventually([&] { return !linkLines().empty(); }));
    EXPECT_EQ("broken promise", pending.get());
    EXPECT_EQ((std::vector<LogLine>{kvz::test_support::pluginWarning(
                  "link to sma micro service " + server_text() +
                      " down: read failed: End of file; pending calls failed: 1",
                  640)}),
              linkLines());

    server.start_listening();
    ASSERT_TRUE(eventually([&] { return linkLines().size() >= 2; }));
    ::testing::internal::GetCapturedStdout();
    const auto lines = linkLines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(Poco::Message::PRIO_INFORMATION, lines[1].priority);
    EXPECT_EQ("src/pluginmrp/PluginMissionReplay", lines[1].source);
    EXPECT_EQ(664, lines[1].line);
    EXPECT_TRUE(std::regex_match(
        lines[1].text, std::regex("link to sma micro service 127\\.0\\.0\\.1:[0-9]+ up again after "
                                  "[0-9]+\\.[0-9] s down, connect attempts failed: [0-9]+")))
        << lines[1].text;
    plugin->stop();
}

// Catches a first link-up that goes unlogged after start had given up waiting (its line 219 said
// the connect failed), or that is timed from anything but the start.
TEST_F(PluginOps, FirstLinkAfterTheStartWaitIsLogged) {
    server.stop_listening();
    const auto begin = Clock::now();
    start();
    server.start_listening();
    ASSERT_TRUE(eventually([&] { return !linkLines().empty(); }));
    const double took = std::chrono::duration<double>(Clock::now() - begin).count();
    const auto lines = log.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(219, lines[0].line);
    EXPECT_EQ(676, lines[1].line);
    EXPECT_EQ(Poco::Message::PRIO_INFORMATION, lines[1].priority);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[1].text, m, std::regex("link up after ([0-9]+\\.[0-9]) s")))
        << lines[1].text;
    EXPECT_GE(std::stod(m[1]), 2.9);
    EXPECT_LE(std::stod(m[1]), took + 0.1);
    plugin->stop();
}

// Catches a health route that answers 200 while the link is down or the plugin stopped (or 503
// while up), names another server, or loses the reconnections over a stop.
TEST_F(PluginOps, HealthFollowsTheLinkAndThePlugin) {
    start();
    int status = 0;
    auto body = health(status);
    EXPECT_EQ(200, status);
    EXPECT_EQ("up", body->getValue<std::string>("link"));
    EXPECT_TRUE(body->getValue<bool>("answering"));
    EXPECT_EQ("started", body->getValue<std::string>("plugin"));
    EXPECT_EQ(server_text(), body->getValue<std::string>("server"));
    EXPECT_EQ(0, body->getValue<int>("reconnections"));
    EXPECT_GE(body->getValue<int>("seconds_in_state"), 0);

    ::testing::internal::CaptureStdout();
    server.stop_listening();
    server.close_connections();
    ASSERT_TRUE(
        eventually([&] { return health(status)->getValue<std::string>("link") == "down"; }));
    body = health(status);
    EXPECT_EQ(503, status);
    EXPECT_FALSE(body->getValue<bool>("answering"));
    EXPECT_EQ("started", body->getValue<std::string>("plugin"));

    server.start_listening();
    ASSERT_TRUE(eventually([&] { return health(status)->getValue<std::string>("link") == "up"; }));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(200, status);
    EXPECT_EQ(1, health(status)->getValue<int>("reconnections"));

    plugin->stop();
    body = health(status);
    EXPECT_EQ(503, status);
    EXPECT_EQ("down", body->getValue<std::string>("link"));
    EXPECT_FALSE(body->getValue<bool>("answering"));
    EXPECT_EQ("stopped", body->getValue<std::string>("plugin"));
    EXPECT_EQ(server_text(), body->getValue<std::string>("server"));
    EXPECT_EQ(1, body->getValue<int>("reconnections"));
}

struct AnsweringCase {
    const char* name;
    // What brings the service back after a call to it timed out.
    std::function<void(rpc_test_server& server, const rpc_test_server::frame& unanswered)> revive;
    friend void PrintTo(const AnsweringCase& c, std::ostream* os) { *os << c.name; }
};

const AnsweringCase kAnsweringCases[] = {
    // The late answer to the call that timed out is the first sign of life.
    {"LateAnswer",
     [](rpc_test_server& s, const rpc_test_server::frame& call) { s.reply(call, 0, "{}"); }},
    // The service behind a new link has not been found silent.
    {"NewLink",
     [](rpc_test_server& s, const rpc_test_server::frame&) {
         s.close_connections();
         ASSERT_TRUE(s.wait_for_accepted(2, 10s));
     }},
};

class HealthAnswering : public PluginOps, public ::testing::WithParamInterface<AnsweringCase> {};

// Catches a health route that answers 200 while the link is up but the service answers nothing,
// and one that stays 503 after the service showed signs of life without another call: a late
// answer, or a new link (a health that waits for an answered call would stay down for good once
// callers go by the health).
TEST_P(HealthAnswering, FollowsTimeoutsAndWhatComesAfter) {
    server.set_handler(rpc_test_server::silent());
    start();
    int status = 0;
    EXPECT_EQ("timeout or deferred", post("getConfig", "{}"));
    auto body = health(status);
    EXPECT_EQ(503, status);
    EXPECT_EQ("up", body->getValue<std::string>("link"));
    EXPECT_FALSE(body->getValue<bool>("answering"));

    const std::vector<rpc_test_server::frame> calls = server.calls();
    ASSERT_EQ(1u, calls.size());
    ::testing::internal::CaptureStdout();  // the client's line for a link that went down
    GetParam().revive(server, calls[0]);
    EXPECT_TRUE(eventually([&] { return health(status)->getValue<bool>("answering"); }));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(200, status);
    plugin->stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, HealthAnswering, ::testing::ValuesIn(kAnsweringCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a metrics page that Prometheus would not parse or that promtool's lint rejects, a wrong
// content type or status, and link metrics that do not follow the link.
TEST_F(PluginOps, MetricsPagePassesPromtool) {
    start();
    EXPECT_EQ("ok", post("mrpGetPlanList", "{}"));
    const Reply reply = get("/mukvz/mrp/metrics", "POST");
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ("text/plain; version=0.0.4", reply.contentType);
    EXPECT_EQ(1, metricValue(reply.body, "mrp_link_up"));
    EXPECT_EQ(0, metricValue(reply.body, "mrp_pending_calls"));
    EXPECT_GE(metricValue(reply.body, "mrp_link_sent_frames_total"), 1);  // heartbeats too
    EXPECT_EQ(1, metricValue(reply.body, "mrp_link_received_frames_total"));
    EXPECT_GT(metricValue(reply.body, "mrp_link_sent_bytes_total"), 20);
    EXPECT_GT(metricValue(reply.body, "mrp_link_received_bytes_total"), 20);
    const auto verdict = kvz::test_support::promtoolCheck(reply.body);
    if (!verdict) {
        GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
    }
    EXPECT_EQ(0, verdict->status) << verdict->output;
    EXPECT_EQ("", verdict->output);
}

// Catches counts that start afresh, or link counts that go back, when the plugin is started again.
TEST_F(PluginOps, MetricsRunOnAcrossARestart) {
    start();
    EXPECT_EQ("ok", post("getConfig", "{}"));
    plugin->stop();
    const std::string stopped = metrics();
    EXPECT_EQ(0, metricValue(stopped, "mrp_link_up"));
    EXPECT_EQ(1, metricValue(stopped, "mrp_link_received_frames_total"));
    EXPECT_EQ("rpc client is null", post("getConfig", "{}"));
    start();
    EXPECT_EQ("ok", post("getConfig", "{}"));
    const std::string page = metrics();
    EXPECT_EQ(1, metricValue(page, "mrp_link_up"));
    EXPECT_EQ(2, metricValue(page, R"(mrp_calls_total{operation="getConfig",outcome="answered"})"));
    EXPECT_EQ(1,
              metricValue(page, R"(mrp_calls_total{operation="getConfig",outcome="link_down"})"));
    EXPECT_EQ(2, metricValue(page, "mrp_link_received_frames_total"));
    EXPECT_EQ(0, metricValue(page, "mrp_link_reconnections_total"));
    plugin->stop();
}

// A response frame for the call, with a body as given.
void answerRaw(rpc_test_server& s, const rpc_test_server::frame& call, const std::string& body,
               std::uint32_t length) {
    kvz::rpc::frame_header h;
    h.body_length = length;
    h.call_id = call.header.call_id;
    s.send_frame(h, body);
}

struct OutcomeCase {
    const char* name;
    rpc_test_server::frame_handler handler;
    std::size_t argumentSize;  // 0: "{}"
    const char* outcome;
    bool stopFirst = false;  // the plugin is stopped before the call
    friend void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }
};

const OutcomeCase kOutcomeCases[] = {
    {"Answered", rpc_test_server::echo(), 0, "answered"},
    {"ErrorAnswer", rpc_test_server::answer(4, "mrpGetPlanInfo: no plan"), 0, "service_error"},
    {"UndecodableAnswer",
     [](rpc_test_server& s, const rpc_test_server::frame& f) { answerRaw(s, f, "\xc1", 1); }, 0,
     "service_error"},
    {"AnswerCutShort",
     [](rpc_test_server& s, const rpc_test_server::frame& f) {
         answerRaw(s, f, std::string(10, 'x'), 100);
         s.close_connections();
     },
     0, "service_error"},
    {"NoAnswer", rpc_test_server::silent(), 0, "timeout"},
    {"LinkTakenDown",
     [](rpc_test_server& s, const rpc_test_server::frame&) { s.close_connections(); }, 0,
     "link_down"},
    {"NoClient", rpc_test_server::echo(), 0, "link_down", true},
    {"ArgumentTooLarge", rpc_test_server::echo(), kvz::rpc::max_body_length + 1, "too_large"},
};

class CallOutcomes : public PluginOps, public ::testing::WithParamInterface<OutcomeCase> {};

// Catches a failure counted under another outcome (the exception kinds overlap: every one but
// "rpc client is null" is a std::logic_error), a call counted twice or under another operation,
// and a latency recorded for calls the service never answered.
TEST_P(CallOutcomes, CountOnceUnderTheirOutcome) {
    const OutcomeCase& c = GetParam();
    server.set_handler(c.handler);
    start();
    if (c.stopFirst) {
        plugin->stop();
    }
    const std::string argument = c.argumentSize == 0 ? "{}" : std::string(c.argumentSize, 'a');
    ::testing::internal::CaptureStdout();
    const std::string failure = post("mrpGetPlanInfo", argument);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::string(c.outcome) == "answered", failure == "ok") << failure;
    const std::string page = metrics();
    for (const char* outcome : kOutcomes) {
        const std::string series =
            std::string(R"(mrp_calls_total{operation="mrpGetPlanInfo",outcome=")") + outcome +
            "\"}";
        EXPECT_EQ(outcome == std::string(c.outcome) ? 1 : 0, metricValue(page, series)) << series;
        EXPECT_EQ(0, metricValue(page, std::string(R"(mrp_calls_total{operation="getConfig",)") +
                                           "outcome=\"" + outcome + "\"}"));
    }
    const bool answered =
        std::string(c.outcome) == "answered" || std::string(c.outcome) == "service_error";
    EXPECT_EQ(answered ? 1 : 0,
              metricValue(page, R"(mrp_call_duration_seconds_count{operation="mrpGetPlanInfo"})"));
    EXPECT_EQ(0, metricValue(page, "mrp_pending_calls"));
    if (std::string(c.outcome) == "too_large") {
        // Refused before it was sent: the peer never saw it, so the link stayed up.
        EXPECT_EQ(1, metricValue(page, "mrp_link_up"));
        EXPECT_EQ(0, metricValue(page, "mrp_link_failures_total"));
    }
    plugin->stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, CallOutcomes, ::testing::ValuesIn(kOutcomeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct MessageCase {
    const char* name;
    bool mqtt;  // an MQTT command, else a bus message
    std::string text;
    rpc_test_server::frame_handler handler;
    const char* series;  // the one counter of the channel that must read 1
    friend void PrintTo(const MessageCase& c, std::ostream* os) { *os << c.name; }
};

const MessageCase kMessageCases[] = {
    {"MqttRequest", true, R"({"api":"getConfig","type":"request","message":{}})",
     rpc_test_server::echo(), R"(mrp_mqtt_commands_total{result="answered"})"},
    {"MqttResponse", true, R"({"api":"getConfig","type":"response","message":{}})",
     rpc_test_server::echo(), R"(mrp_mqtt_commands_total{result="ignored"})"},
    {"MqttNoMessage", true, R"({"api":"getConfig","type":"request"})", rpc_test_server::echo(),
     R"(mrp_mqtt_commands_total{result="failed"})"},
    {"MqttServiceError", true, R"({"api":"getConfig","type":"request","message":{}})",
     rpc_test_server::answer(1, "no"), R"(mrp_mqtt_commands_total{result="failed"})"},
    {"BusAddRecord", false,
     R"({"guid":"S","api":"mrpAddRPRecord","msg_id":"1","seq":"1","to":[],"data":{}})",
     rpc_test_server::answer(0, "{}"), R"(mrp_bus_messages_total{result="forwarded"})"},
    {"BusEnvelopeError", false, R"({"guid":"S","api":"mrpAddRPRecord"})", rpc_test_server::echo(),
     R"(mrp_bus_messages_total{result="ignored"})"},
    {"BusNoGuid", false, R"({"api":"mrpAddRPRecord"})", rpc_test_server::echo(),
     R"(mrp_bus_messages_total{result="ignored"})"},
    {"BusNotJson", false, "not json", rpc_test_server::echo(),
     R"(mrp_bus_messages_total{result="failed"})"},
    {"BusServiceError", false,
     R"({"guid":"S","api":"mrpAddRPRecord","msg_id":"1","seq":"1","to":[],"data":{}})",
     rpc_test_server::answer(5, "taken"), R"(mrp_bus_messages_total{result="failed"})"},
};

class MessageResults : public PluginOps, public ::testing::WithParamInterface<MessageCase> {};

// Catches an MQTT command or bus message counted under another result, in the other channel, twice
// or not at all.
TEST_P(MessageResults, CountOnceUnderTheirResult) {
    const MessageCase& c = GetParam();
    server.set_handler(c.handler);
    start();
    try {
        if (c.mqtt) {
            mqtt->deliver(kTopic,
                          *Poco::JSON::Parser().parse(c.text).extract<Poco::JSON::Object::Ptr>());
        } else {
            plugin->pushMessage(c.text);
        }
    } catch (...) {
        // Whether it throws is the front ends' own tests' concern; here only its count is.
    }
    const std::string page = metrics();
    for (const char* mqttResult : {"answered", "ignored", "failed"}) {
        const std::string series =
            std::string(R"(mrp_mqtt_commands_total{result=")") + mqttResult + "\"}";
        EXPECT_EQ(series == c.series ? 1 : 0, metricValue(page, series)) << series;
    }
    for (const char* busResult : {"forwarded", "ignored", "failed"}) {
        const std::string series =
            std::string(R"(mrp_bus_messages_total{result=")") + busResult + "\"}";
        EXPECT_EQ(series == c.series ? 1 : 0, metricValue(page, series)) << series;
    }
    plugin->stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, MessageResults, ::testing::ValuesIn(kMessageCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
