// The plugin's metrics page, against a real loopback RPC server: checked by promtool, with
// counters that move as calls are answered, fail and time out.
#include <gtest/gtest.h>

#include <regex>

#include "operator_routes/PluginOperatorRoutesFixture.h"

namespace {

using namespace kvz::test_support::operator_routes;

// Catches a metrics page that Prometheus would not parse or that promtool's lint rejects, a wrong
// content type or status, and link metrics that do not follow the link.
TEST_F(PluginOperatorRoutes, MetricsPagePassesPromtool) {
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
TEST_F(PluginOperatorRoutes, MetricsRunOnAcrossARestart) {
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

// Catches process figures missing or under other names than Prometheus' own exporters use,
// figures that are not this process's (a resident size of a few bytes, no open descriptors), a
// build-info series without the project's version, and MQTT counted as connected without a
// broker.
TEST_F(PluginOperatorRoutes, ProcessBuildAndMqttAreOnThePage) {
    start();
    const std::string page = metrics();
    EXPECT_GT(metricValue(page, "process_resident_memory_bytes"), 1e6);
    EXPECT_GE(metricValue(page, "process_open_fds"), 3);
    EXPECT_GE(metricValue(page, "process_cpu_seconds_total"), 0);
    EXPECT_TRUE(std::regex_search(
        page,
        std::regex(
            "\nmrp_build_info\\{commit=\"[^\"]*\",version=\"[0-9]+\\.[0-9]+\\.[0-9]+\"\\} 1\n")))
        << page;
    EXPECT_EQ(0, metricValue(page, "mrp_mqtt_connected"));
    int status = 0;
    EXPECT_EQ("off", health(status)->getValue<std::string>("mqtt"));
    plugin->stop();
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
     [](rpc_test_server& s, const rpc_test_server::frame& f) { s.send_response(f, "\xc1", 1); }, 0,
     "service_error"},
    {"AnswerCutShort",
     [](rpc_test_server& s, const rpc_test_server::frame& f) {
         s.send_response(f, std::string(10, 'x'), 100);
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

class CallOutcomes : public PluginOperatorRoutes,
                     public ::testing::WithParamInterface<OutcomeCase> {};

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

class MessageResults : public PluginOperatorRoutes,
                       public ::testing::WithParamInterface<MessageCase> {};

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
