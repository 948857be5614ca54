// What the plugin tells its operators, against a real loopback RPC server: the link's life in the
// log and the health route.
#include <gtest/gtest.h>

#include "ops/PluginOpsFixture.h"

namespace {

using namespace kvz::test_support::ops;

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

}  // namespace
