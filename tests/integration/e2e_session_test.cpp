// End to end: a broker, the simulator and the host as separate processes, and a replay session
// driven through the host's HTTP server, MQTT command topic and bus, checked on the answers.
#include <Poco/JSON/Array.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/E2eSystem.h"
#include "e2e/FrontEnds.h"

namespace {

using namespace std::chrono_literals;
using namespace kvz::test_support;
using Obj = Poco::JSON::Object::Ptr;
using Check = std::function<void(const Obj&)>;

enum class Via { http, mqtt, bus };

struct Step {
    const char* operation;
    const char* argument;
    Check check;
};

void hasText(const Poco::JSON::Object::Ptr& o, const char* key, const std::string& expected) {
    EXPECT_EQ(expected, o->optValue<std::string>(key, "<absent>")) << key;
}

const std::vector<Step>& sessionSteps() {
    static const std::vector<Step> steps = {
        {"mrpSetRPFileDir", R"({"dir":"/srv/replay-e2e"})",
         [](const Obj& o) { hasText(o, "dir", "/srv/replay-e2e"); }},
        {"mrpAddRPRecord", R"({"record_id":"rec-e2e","plan_id":"plan-001","description":"e2e"})",
         [](const Obj&) {}},
        {"mrpGetRPRecords", "{}",
         [](const Obj& o) {
             ASSERT_EQ(1, o->optValue<int>("count", -1));
             hasText(o->getArray("records")->getObject(0), "record_id", "rec-e2e");
         }},
        {"mrpOpenReplay", R"({"record_id":"rec-e2e"})",
         [](const Obj& o) {
             hasText(o, "state", "playing");
             hasText(o, "record_id", "rec-e2e");
             hasText(o, "file", "/srv/replay-e2e/rec-e2e.rpf");
         }},
        {"mrpPauseReplay", "{}", [](const Obj& o) { hasText(o, "state", "paused"); }},
        {"mrpSetRPSpeed", R"({"speed":2})",
         [](const Obj& o) { EXPECT_EQ(2.0, o->optValue<double>("speed", -1)); }},
        {"mrpSetRPFilePos", R"({"position":4096})",
         [](const Obj& o) { EXPECT_EQ(4096, o->optValue<int>("position", -1)); }},
        {"mrpGetRPFilePos", "{}",
         [](const Obj& o) { EXPECT_EQ(4096, o->optValue<int>("position", -1)); }},
        {"mrpStopReplay", "{}", [](const Obj& o) { hasText(o, "state", "stopped"); }},
    };
    return steps;
}

struct SessionCase {
    const char* name;
    std::function<Via(std::size_t step)> route;
    friend void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.name; }
};

class ReplaySession : public E2eSystem, public ::testing::WithParamInterface<SessionCase> {};

// Catches a front end that does not reach the simulator, changes an argument or a result on the
// way, or loses the session's state between calls (each step builds on the previous ones).
TEST_P(ReplaySession, RunsThroughTheFrontEnds) {
    HttpFrontEnd http(host->httpPort());
    MqttFrontEnd mqtt(*probe);
    BusFrontEnd bus(*host);
    const auto& steps = sessionSteps();
    bool afterBus = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(step.operation);
        const Via via = GetParam().route(i);
        FrontEnd& frontEnd = via == Via::http   ? static_cast<FrontEnd&>(http)
                             : via == Via::mqtt ? static_cast<FrontEnd&>(mqtt)
                                                : static_cast<FrontEnd&>(bus);
        std::string result = frontEnd.call(step.operation, step.argument);
        // A bus message is handled on the host's bus thread; the call after it waits until its
        // effect shows (bounded), since nothing answers on the bus.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (afterBus && parseObject(result)->optValue<int>("count", 0) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            result = frontEnd.call(step.operation, step.argument);
        }
        afterBus = via == Via::bus;
        step.check(parseObject(result));
        if (HasFatalFailure()) {
            return;
        }
    }
    EXPECT_TRUE(host->process().lines(ChildProcess::Stream::out).empty())
        << "a successful session writes nothing to the bus";
}

const SessionCase kSessions[] = {
    {"Http", [](std::size_t) { return Via::http; }},
    {"Mqtt", [](std::size_t) { return Via::mqtt; }},
    {"AllThree",
     [](std::size_t step) { return step == 1       ? Via::bus
                                   : step % 2 == 0 ? Via::http
                                                   : Via::mqtt; }},
};

INSTANTIATE_TEST_SUITE_P(FrontEnds, ReplaySession, ::testing::ValuesIn(kSessions),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches MQTT replies that do not carry the command's fields back, or keys that leak in from the
// command, as a client application reads them off the topic.
TEST_F(E2eSystem, MqttReplyCarriesTheCommandFields) {
    probe->publish(kCommandTopic,
                   R"({"api":"mrpGetRPFileDir","type":"request","mission_id":42,"from":"ops",)"
                   R"("target":"t","pilot_id":"p","seq":9,"message":{}})");
    const auto reply = probe->waitFor(
        [](const MqttProbe::Message& m) {
            return parseObject(m.payload)->optValue<std::string>("type", "") == "response";
        },
        15s);
    ASSERT_TRUE(reply);
    const auto object = parseObject(reply->payload);
    EXPECT_EQ(kCommandTopic, reply->topic);
    hasText(object, "mission_id", "42");
    hasText(object, "from", "ops");
    hasText(object, "target", "t");
    hasText(object, "pilot_id", "p");
    EXPECT_FALSE(object->has("seq"));
    hasText(object->getObject("message"), "dir", "/var/lib/sma/replay");
}

}  // namespace
