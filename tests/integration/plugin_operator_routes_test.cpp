// What the plugin tells its operators, against a real loopback RPC server: the link's life in the
// log and the health route.
#include <gtest/gtest.h>

#include "operator_routes/PluginOperatorRoutesFixture.h"
#include "rpc/link_times.h"

namespace {

using namespace kvz::test_support::operator_routes;

// Catches a link failure that is not logged, logged without the server, the reason or the calls
// that failed with it, logged more than once, and a recovery that is not logged.
TEST_F(PluginOperatorRoutes, LinkDownAndBackAreLogged) {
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
TEST_F(PluginOperatorRoutes, FirstLinkAfterTheStartWaitIsLogged) {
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
TEST_F(PluginOperatorRoutes, HealthFollowsTheLinkAndThePlugin) {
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

class HealthAnswering : public PluginOperatorRoutes,
                        public ::testing::WithParamInterface<AnsweringCase> {};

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

// How many calls of `operation` reached the server.
std::size_t callsOf(const rpc_test_server& server, const char* operation) {
    const std::uint32_t id = kvz::rpc::rpc_function_id(operation);
    std::size_t count = 0;
    for (const rpc_test_server::frame& call : server.calls()) {
        count += call.header.function_id == id ? 1 : 0;
    }
    return count;
}

// Catches a hung service that health calls healthy for as long as nobody calls (the heartbeat gets
// no answer by design), a health that waits for its probe, a service judged silent before its
// probe had its time, more than one probe at a time, a probe left in the link, no log line (or
// no bound line number) when the service stops answering or answers again, a gauge that disagrees
// with the health, and a health that stays down once the service answers a later probe.
TEST_F(PluginOperatorRoutes, ProbeFindsAServiceThatStoppedAnswering) {
    server.set_handler(rpc_test_server::silent());
    start();
    const auto up = Clock::now();  // nothing comes over the link from here on
    int status = 0;
    auto body = health(status);
    EXPECT_EQ(200, status);
    auto slowest = Clock::duration::zero();
    const auto bound = kvz::rpc::probe_after_silence + kvz::rpc::probe_timeout + 5s;
    while (status == 200 && Clock::now() - up < bound) {
        std::this_thread::sleep_for(100ms);
        const auto asked = Clock::now();
        body = health(status);
        slowest = std::max(slowest, Clock::now() - asked);
    }
    const auto took = Clock::now() - up;
    ASSERT_EQ(503, status);
    EXPECT_GE(took, kvz::rpc::probe_after_silence + kvz::rpc::probe_timeout - 500ms);
    EXPECT_LT(slowest, 1s);
    EXPECT_EQ("up", body->getValue<std::string>("link"));
    EXPECT_FALSE(body->getValue<bool>("answering"));
    EXPECT_EQ(1u, callsOf(server, "getConfig"));
    std::string page = metrics();
    EXPECT_EQ(0, metricValue(page, "mrp_link_answering"));
    EXPECT_EQ(1, metricValue(page, "mrp_link_up"));
    EXPECT_EQ(0, metricValue(page, "mrp_pending_calls"));
    EXPECT_EQ((std::vector<LogLine>{kvz::test_support::pluginWarning(
                  "sma micro service " + server_text() +
                      " does not answer over the link: nothing came for 5000 ms, and a probe "
                      "(getConfig) got no answer within 2000 ms",
                  688)}),
              linkLines());

    server.set_handler(rpc_test_server::echo());
    ASSERT_TRUE(eventually([&] { return health(status)->getValue<bool>("answering"); }));
    EXPECT_EQ(200, status);
    EXPECT_EQ(2u, callsOf(server, "getConfig"));
    page = metrics();
    EXPECT_EQ(1, metricValue(page, "mrp_link_answering"));
    const auto lines = linkLines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(Poco::Message::PRIO_INFORMATION, lines[1].priority);
    EXPECT_EQ(700, lines[1].line);
    EXPECT_TRUE(std::regex_match(lines[1].text,
                                 std::regex("sma micro service 127\\.0\\.0\\.1:[0-9]+ answers "
                                            "again after [0-9]+\\.[0-9] s without an answer")))
        << lines[1].text;
    plugin->stop();
}

// Catches a probe sent without a health request (by a scrape, or by the link alone) or while
// calls are answered: either puts calls on the service that nobody asked for.
TEST_F(PluginOperatorRoutes, NoProbeUnlessHealthAsksOverASilentLink) {
    start();
    int status = 0;
    const auto busy = Clock::now() + kvz::rpc::probe_after_silence + kvz::rpc::probe_timeout;
    while (Clock::now() < busy) {
        EXPECT_EQ("ok", post("mrpGetPlanList", "{}"));
        health(status);
        EXPECT_EQ(200, status);
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(0u, callsOf(server, "getConfig"));

    const auto quiet = Clock::now() + kvz::rpc::probe_after_silence + kvz::rpc::probe_timeout;
    while (Clock::now() < quiet) {
        EXPECT_EQ(1, metricValue(metrics(), "mrp_link_answering"));
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(0u, callsOf(server, "getConfig"));

    // The first health request over the silent link probes it, once; the service answers.
    health(status);
    EXPECT_EQ(200, status);
    EXPECT_TRUE(eventually([&] { return callsOf(server, "getConfig") == 1; }));
    health(status);
    EXPECT_EQ(200, status);
    EXPECT_EQ(1u, callsOf(server, "getConfig"));
    plugin->stop();
}

// Catches a stop that waits for a running probe or fails on it, and a probe of a stopped client
// that still counts against the link of the next start.
TEST_F(PluginOperatorRoutes, StopWhileAProbeRuns) {
    server.set_handler(rpc_test_server::silent());
    start();
    int status = 0;
    ASSERT_TRUE(eventually([&] {
        health(status);
        return callsOf(server, "getConfig") == 1;
    }));
    const auto stopping = Clock::now();
    plugin->stop();
    EXPECT_LT(Clock::now() - stopping, 1s);
    auto body = health(status);
    EXPECT_EQ(503, status);
    EXPECT_EQ("stopped", body->getValue<std::string>("plugin"));

    server.set_handler(rpc_test_server::echo());
    start();
    std::this_thread::sleep_for(kvz::rpc::probe_timeout + 200ms);  // past the old probe's time
    body = health(status);
    EXPECT_EQ(200, status);
    EXPECT_TRUE(body->getValue<bool>("answering"));
    plugin->stop();
}

}  // namespace
