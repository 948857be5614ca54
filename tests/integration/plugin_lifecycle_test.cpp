// Plugin start and stop with a real RPC client over loopback TCP, also when they overlap on two
// threads, and the HTTP front end's own checks, against the stand-in SDK's recording route
// registry and MQTT client.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kvz/Common.h"
#include "kvz/MqttClient.h"
#include "kvz/WebApiBasic.h"
#include "pluginmrp/PluginMissionReplay.h"
#include "support/FakeHttp.h"
#include "support/LogCapture.h"
#include "support/MqttReplies.h"
#include "support/PluginSilentListener.h"
#include "support/eventually.h"

namespace {

using kvz::test_support::eventually;
using kvz::test_support::pluginError;
using Clock = std::chrono::steady_clock;

const std::string kTopic1 = kvz::test_support::MqttReplies::kTopic1;
const std::string kTopic2 = kvz::test_support::MqttReplies::kTopic2;

// The routes a start registers, in the order that hosts see them: one per operation, the
// configuration's last, then health and metrics. Written out, so that a change of the list's
// route places shows here.
const std::vector<std::string>& routePaths() {
    static const std::vector<std::string> paths = {
        "/mukvz/mrp/mrpSetRPFileDir",  "/mukvz/mrp/mrpGetRPFileDir", "/mukvz/mrp/mrpAddRPRecord",
        "/mukvz/mrp/mrpGetRPRecords",  "/mukvz/mrp/mrpOpenReplay",   "/mukvz/mrp/mrpPauseReplay",
        "/mukvz/mrp/mrpStopReplay",    "/mukvz/mrp/mrpGetPlanInfo",  "/mukvz/mrp/mrpGetPlanList",
        "/mukvz/mrp/mrpGetRPFileSize", "/mukvz/mrp/mrpGetRPFilePos", "/mukvz/mrp/mrpSetRPFilePos",
        "/mukvz/mrp/mrpGetRPSpeed",    "/mukvz/mrp/mrpSetRPSpeed",   "/mukvz/mrp/getConfig",
        "/mukvz/mrp/setConfig",        "/mukvz/mrp/health",          "/mukvz/mrp/metrics",
    };
    return paths;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A bus message that reaches the mrpAddRPRecord operation.
const char* const kAddRecord =
    R"({"guid":"S","api":"mrpAddRPRecord","msg_id":"m","seq":"s","to":[],"data":{}})";

// The text of the exception that a bus message raises, or "" when it raises none.
std::string busOutcome(kvz::PluginMissionReplay& plugin) {
    try {
        plugin.pushMessage(kAddRecord);
        return "";
    } catch (const std::future_error&) {
        // Recorded by its type: its text is shared with the client's I/O thread.
        return "broken promise";
    } catch (const std::exception& e) {
        return e.what();
    }
}

class PluginLifecycle : public ::testing::Test {
  protected:
    void startLinked() { plugin->start(web, mqtt, "127.0.0.1", listener.port()); }

    std::shared_ptr<kvz::PluginMissionReplay> plugin = kvz::PluginMissionReplay::createInstance();
    std::shared_ptr<kvz::WebApiBasic> web = std::make_shared<kvz::WebApiBasic>();
    std::shared_ptr<kvz::MqttClient> mqtt = std::make_shared<kvz::MqttClient>();
    kvz::test_support::SilentListener listener;
};

// Catches a start that logs a linked connect, skips a front end, registers routes in another
// order, or subscribes other topics or with another QoS.
TEST_F(PluginLifecycle, LinkedStartInstallsBothFrontEnds) {
    kvz::test_support::ScopedLogCapture log;
    startLinked();
    EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(routePaths(), web->paths());
    EXPECT_EQ((std::vector<std::string>{"+" + kTopic1, "+" + kTopic2}), mqtt->subscriptionLog());
    EXPECT_EQ(0, plugin->getServerAddress().compare("127.0.0.1"));
    EXPECT_EQ(listener.port(), plugin->getServerPort());
}

// Catches a start that gives up early or late without a server, does not log line 219 with the
// address and the decimal port, or skips the front ends after a failed connect.
TEST_F(PluginLifecycle, NoServerLogsLine219AfterTheWaitAndInstallsEverything) {
    const unsigned short port = kvz::test_support::closedLoopbackPort();
    kvz::test_support::ScopedLogCapture log;
    const auto begin = Clock::now();
    plugin->start(web, mqtt, "127.0.0.1", port);
    const double waited = secondsSince(begin);
    EXPECT_GT(waited, 2.0);
    EXPECT_LT(waited, 20.0);
    EXPECT_EQ((std::vector<kvz::test_support::LogLine>{
                  pluginError("connect to sma micro service failed, address: 127.0.0.1, port: " +
                                  std::to_string(port),
                              219)}),
              log.lines());
    EXPECT_EQ(routePaths(), web->paths());
    EXPECT_EQ(2u, mqtt->subscriptionLog().size());
}

// Catches a start with a host name that waits, installs front ends, or logs the port as anything
// but its decimal text.
TEST_F(PluginLifecycle, HostNameLogsLine229AndInstallsNothing) {
    kvz::test_support::ScopedLogCapture log;
    const auto begin = Clock::now();
    plugin->start(web, mqtt, "localhost", 65535);
    EXPECT_LT(secondsSince(begin), 2.0);
    const auto lines = log.lines();
    ASSERT_EQ(1u, lines.size());
    const std::string prefix =
        "connect to sma micro service failed, address: localhost, port: 65535, reason: ";
    EXPECT_EQ(0u, lines[0].text.rfind(prefix, 0)) << lines[0].text;
    EXPECT_GT(lines[0].text.size(), prefix.size());
    EXPECT_EQ(pluginError(lines[0].text, 229), lines[0]);
    EXPECT_TRUE(web->paths().empty());
    EXPECT_TRUE(mqtt->subscriptionLog().empty());
}

// Catches a start that needs an MQTT client or a route registry.
TEST_F(PluginLifecycle, NullRegistryAndClientAreAccepted) {
    plugin->start(nullptr, nullptr, "127.0.0.1", listener.port());
    plugin->start(web, nullptr, "127.0.0.1", listener.port());
    EXPECT_EQ(routePaths(), web->paths());
    plugin->stop();
}

// Catches stop that unsubscribes without a client, forgets to unsubscribe a second time, or
// clears the stored address and port.
TEST_F(PluginLifecycle, StopTwiceUnsubscribesBothTopicsEachTime) {
    plugin->stop();
    startLinked();
    plugin->stop();
    plugin->stop();
    EXPECT_EQ((std::vector<std::string>{"+" + kTopic1, "+" + kTopic2, "-" + kTopic1, "-" + kTopic2,
                                        "-" + kTopic1, "-" + kTopic2}),
              mqtt->subscriptionLog());
    EXPECT_EQ("127.0.0.1", plugin->getServerAddress());
    EXPECT_EQ(listener.port(), plugin->getServerPort());
}

// Catches a repeated start that skips re-registration or re-subscription.
TEST_F(PluginLifecycle, StartTwiceInstallsAgain) {
    startLinked();
    startLinked();
    EXPECT_EQ(2 * routePaths().size(), web->registrationCount());
    EXPECT_EQ(4u, mqtt->subscriptionLog().size());
    plugin->stop();
}

// Catches a plugin destroyed without stop that leaves its command topics subscribed, or one that
// unsubscribes again after stop already did.
TEST_F(PluginLifecycle, DestructorUnsubscribesOnlyWithoutStop) {
    startLinked();
    plugin.reset();
    EXPECT_TRUE(mqtt->topics().empty());
    EXPECT_EQ(4u, mqtt->subscriptionLog().size());

    plugin = kvz::PluginMissionReplay::createInstance();
    mqtt = std::make_shared<kvz::MqttClient>();
    startLinked();
    plugin->stop();
    plugin.reset();
    EXPECT_EQ(4u, mqtt->subscriptionLog().size());
}

// Catches a start that goes on after a stop made while it waited for its link: it must not publish
// its client or subscribe the command topics once stop has returned, and it must end at once
// rather than wait out its connect wait.
TEST_F(PluginLifecycle, StopCallsOffAStartThatWaitsForItsLink) {
    const unsigned short port = kvz::test_support::closedLoopbackPort();
    kvz::test_support::ScopedLogCapture log;
    const auto begin = Clock::now();
    auto starting = std::async(std::launch::async, [&] {
        plugin->start(web, mqtt, "127.0.0.1", port);
        return Clock::now();
    });
    // The start has stored its arguments, its very first step.
    ASSERT_TRUE(eventually([&] { return plugin->getServerPort() == port; }));
    plugin->stop();
    ASSERT_EQ(std::future_status::ready, starting.wait_for(std::chrono::seconds(10)));
    // Its connect wait alone would have lasted 3 s.
    EXPECT_LT(std::chrono::duration<double>(starting.get() - begin).count(), 2.5);
    EXPECT_TRUE(mqtt->topics().empty());
    // The start stores its MQTT client after its port, so the stop may come before there is a
    // client to unsubscribe on; either way the start that was called off subscribes nothing.
    const std::vector<std::string> unsubscribed{"-" + kTopic1, "-" + kTopic2};
    const std::vector<std::string> subscriptions = mqtt->subscriptionLog();
    EXPECT_TRUE(subscriptions.empty() || subscriptions == unsubscribed)
        << ::testing::PrintToString(subscriptions);
    EXPECT_EQ("rpc client is null", busOutcome(*plugin));
    EXPECT_TRUE(log.lines().empty());
}

// Catches an earlier start that, still waiting for its link, replaces the client of a later start
// that has finished, or subscribes the topics a second time.
TEST_F(PluginLifecycle, ALaterStartCallsOffAnEarlierOneStillWaiting) {
    const unsigned short port = kvz::test_support::closedLoopbackPort();
    kvz::test_support::ScopedLogCapture log;
    auto earlier =
        std::async(std::launch::async, [&] { plugin->start(web, mqtt, "127.0.0.1", port); });
    ASSERT_TRUE(eventually([&] { return plugin->getServerPort() == port; }));
    startLinked();
    ASSERT_EQ(std::future_status::ready, earlier.wait_for(std::chrono::seconds(10)));
    EXPECT_EQ((std::vector<std::string>{"+" + kTopic1, "+" + kTopic2}), mqtt->subscriptionLog());
    EXPECT_EQ(routePaths(), web->paths());
    EXPECT_TRUE(log.lines().empty());
    plugin->stop();
    EXPECT_TRUE(mqtt->topics().empty());
}

struct MethodCase {
    const char* name;
    const char* method;
    friend void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.name; }
};

class HttpMethod : public PluginLifecycle, public ::testing::WithParamInterface<MethodCase> {};

// Catches a method check that is case-insensitive, reads the body, calls the operation (which
// would wait for the silent server), or answers with another text or log line.
TEST_P(HttpMethod, OnlyPostReachesTheOperation) {
    startLinked();
    kvz::test_support::ScopedLogCapture log;
    kvz::test_support::FakeRequest request(GetParam().method, "{}");
    kvz::test_support::FakeResponse response;
    const auto begin = Clock::now();
    ASSERT_TRUE(web->dispatch("/mukvz/mrp/mrpOpenReplay", request, response));
    EXPECT_LT(secondsSince(begin), 2.0);
    EXPECT_EQ(makeJsonDefault(-1, "use form-data, only POST method is allowed"), response.body());
    EXPECT_EQ(1, response.sends());
    EXPECT_EQ((std::vector<kvz::test_support::LogLine>{
                  pluginError("use form-data, only POST method is allowed", 597)}),
              log.lines());
}

INSTANTIATE_TEST_SUITE_P(Cases, HttpMethod,
                         ::testing::Values(MethodCase{"Get", "GET"},
                                           MethodCase{"LowerPost", "post"},
                                           MethodCase{"Put", "PUT"}, MethodCase{"Empty", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a POST after stop that writes anything or fails with another text than
// "rpc client is null".
TEST_F(PluginLifecycle, PostAfterStopFailsWithClientNullAndWritesNothing) {
    startLinked();
    plugin->stop();
    kvz::test_support::FakeRequest request("POST", "{}");
    kvz::test_support::FakeResponse response;
    try {
        web->dispatch("/mukvz/mrp/getConfig", request, response);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ("rpc client is null", e.what());
    }
    EXPECT_EQ(0, response.sends());
}

// Catches a route handler that reaches the plugin's freed memory when a request arrives after
// the host dropped the plugin object (the registry outlives it).
TEST_F(PluginLifecycle, PostAfterDestructionFailsWithClientNull) {
    startLinked();
    plugin.reset();
    kvz::test_support::FakeRequest request("POST", "{}");
    kvz::test_support::FakeResponse response;
    try {
        web->dispatch("/mukvz/mrp/mrpOpenReplay", request, response);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_STREQ("rpc client is null", e.what());
    }
    EXPECT_EQ(0, response.sends());
}

// Catches a failed body read that is swallowed or answered instead of leaving the handler.
TEST_F(PluginLifecycle, BodyReadFailureLeavesTheHandler) {
    startLinked();
    kvz::test_support::FakeRequest request("POST", "", true);
    kvz::test_support::FakeResponse response;
    EXPECT_THROW(web->dispatch("/mukvz/mrp/getConfig", request, response), std::runtime_error);
    EXPECT_EQ(0, response.sends());
}

}  // namespace
