// The three front ends end to end against a real loopback RPC server: every operation of the list
// reaches the RPC of its own name with its text unchanged by HTTP route and by MQTT command and
// the caller gets the server's answer, MQTT replies are exact texts, the bus forwards
// mrpAddRPRecord alone, and start/stop cycles while threads keep calling stay clean.
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kvz/MqttClient.h"
#include "kvz/WebApiBasic.h"
#include "operations/Operations.h"
#include "pluginmrp/PluginMissionReplay.h"
#include "rpc/frame_codec.h"
#include "support/FakeHttp.h"
#include "support/MqttReplies.h"
#include "support/rpc_test_server.h"

namespace {

using kvz::Operations::Operation;
using kvz::test_support::rpc_test_server;
using std::chrono::milliseconds;

using kvz::test_support::MqttReplies;
const std::string kTopic1 = MqttReplies::kTopic1;
const std::string kTopic2 = MqttReplies::kTopic2;

Poco::JSON::Object::Ptr json(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
}

// What the server below answers to a call: the function id and the argument it received, so that
// the caller's result shows that it is the server's answer to this very call. A JSON object when
// the argument is one.
std::string answerTo(std::uint32_t functionId, const std::string& argument) {
    return R"({"function_id":)" + std::to_string(functionId) + R"(,"received":)" + argument + "}";
}

rpc_test_server::frame_handler answerNamingTheCall() {
    return [](rpc_test_server& server, const rpc_test_server::frame& received) {
        if (!received.is_heartbeat()) {
            server.reply(received, 0, answerTo(received.header.function_id, received.argument()));
        }
    };
}

class PluginRpc : public ::testing::Test {
  protected:
    void SetUp() override { plugin->start(web, mqtt, server.host(), server.port()); }
    void TearDown() override { plugin->stop(); }

    // POSTs the body to the path and returns the response body.
    std::string post(const std::string& path, const std::string& body) {
        kvz::test_support::FakeRequest request("POST", body);
        kvz::test_support::FakeResponse response;
        EXPECT_TRUE(web->dispatch(path, request, response)) << path;
        EXPECT_EQ(1, response.sends());
        return response.body();
    }

    // The single call the server received since the last clear, by name and argument.
    void expectOneCall(const std::string& name, const std::string& argument) {
        const auto calls = server.calls();
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ(kvz::rpc::rpc_function_id(name), calls[0].header.function_id) << name;
        EXPECT_EQ(argument, calls[0].argument());
    }

    // The latest call the server received, once it has received `count`: it must be the
    // operation's, by its function id, with the argument.
    void expectCall(std::size_t count, const Operation& operation, const std::string& argument) {
        ASSERT_TRUE(server.wait_for_calls(count, milliseconds(5000))) << operation.name;
        const auto calls = server.calls();
        ASSERT_EQ(count, calls.size()) << operation.name;
        EXPECT_EQ(operation.functionId, calls.back().header.function_id) << operation.name;
        EXPECT_EQ(argument, calls.back().argument()) << operation.name;
    }

    rpc_test_server server;
    std::shared_ptr<kvz::WebApiBasic> web = std::make_shared<kvz::WebApiBasic>();
    std::shared_ptr<kvz::MqttClient> mqtt = std::make_shared<kvz::MqttClient>();
    std::shared_ptr<kvz::PluginMissionReplay> plugin = kvz::PluginMissionReplay::createInstance();
};

// The operations' routes as clients call them, each with the RPC it must reach: written out, so
// that a name changed in the list shows here.
const char* const kRouteNames[] = {
    "mrpSetRPFileDir", "mrpGetRPFileDir", "mrpAddRPRecord", "mrpGetRPRecords",
    "mrpOpenReplay",   "mrpPauseReplay",  "mrpStopReplay",  "mrpGetPlanInfo",
    "mrpGetPlanList",  "getConfig",       "setConfig",      "mrpGetRPFileSize",
    "mrpGetRPFilePos", "mrpSetRPFilePos", "mrpGetRPSpeed",  "mrpSetRPSpeed",
};

// Catches a route wired to another operation or RPC name (or function id other than the link
// computes from the name), an operation without its route, or a body or result that is parsed,
// trimmed or rewritten on the way (empty and non-JSON bodies included).
TEST_F(PluginRpc, EveryPathReachesTheRpcOfItsNameUnchanged) {
    server.set_handler(answerNamingTheCall());
    const std::vector<std::string> bodies = {"", "not json {", R"({"b":1, "a":[2]})"};
    std::size_t seen = 0;
    for (const char* name : kRouteNames) {
        const Operation operation{name, kvz::rpc::rpc_function_id(name), 0};
        for (const std::string& body : bodies) {
            EXPECT_EQ(answerTo(operation.functionId, body),
                      post(std::string("/mukvz/mrp/") + name, body));
            expectCall(++seen, operation, body);
        }
    }
    EXPECT_EQ(kvz::Operations::kCount, std::size(kRouteNames));
}

// Catches an operation of the list that a command cannot reach, a command that reaches another
// operation or RPC name, and a reply that does not carry the server's answer to it.
TEST_F(PluginRpc, EveryCommandReachesTheRpcOfItsName) {
    server.set_handler(answerNamingTheCall());
    std::size_t seen = 0;
    for (const Operation& operation : kvz::Operations::kAll) {
        const std::string& topic = seen % 2 == 0 ? kTopic1 : kTopic2;
        mqtt->clearPublications();
        const std::string api = std::string(R"("api":")") + operation.name + R"(")";
        ASSERT_TRUE(mqtt->deliver(
            topic, *json("{" + api + R"(,"type":"request","mission_id":"7","message":{"k":1}})")));
        const std::string argument = R"({"k":1,"plan-id":"7"})";
        expectCall(++seen, operation, argument);
        EXPECT_TRUE(MqttReplies::onlyReply(
            *mqtt, topic,
            "{" + api + R"(,"from":"","message":)" + answerTo(operation.functionId, argument) +
                R"(,"mission_id":"7","pilot_id":"","target":"","type":"response"})"))
            << operation.name;
    }
}

// Catches a bus that forwards another operation of the list than mrpAddRPRecord, or forwards it
// under another RPC name or with its data other than as compact text with its keys in ascending
// order, or answers it (whatever the service's result text).
TEST_F(PluginRpc, TheBusForwardsOnlyAddRecordDataAndSendsNothing) {
    std::vector<std::string> sent;
    plugin->setMessageSender([&](std::string text) { sent.push_back(std::move(text)); });
    server.set_handler(rpc_test_server::answer(0, "not even json"));
    std::size_t seen = 0;
    for (const Operation& operation : kvz::Operations::kAll) {
        sent.clear();
        plugin->pushMessage(
            std::string(R"({"guid":"S","api":")") + operation.name +
            R"(","msg_id":1,"seq":2,"to":[],"data":{"b":1,"a":{"d":[2, 3],"c":"x"}}})");
        if (std::string(operation.name) == kvz::Operations::kAddRecord) {
            expectCall(++seen, operation, R"({"a":{"c":"x","d":[2,3]},"b":1})");
            EXPECT_TRUE(sent.empty()) << ::testing::PrintToString(sent);
        } else {
            ASSERT_EQ(1u, sent.size()) << operation.name;
            EXPECT_NE(std::string::npos, sent[0].find(R"("data":{"msg":"have no api to match"})"))
                << sent[0];
        }
    }
    EXPECT_EQ(1u, seen);
    EXPECT_EQ(1u, server.calls().size());
}

// Catches a server error that is turned into a reply instead of leaving the handler unwritten.
TEST_F(PluginRpc, ServerErrorLeavesTheHttpHandler) {
    server.set_handler(rpc_test_server::answer(3, "no such plan"));
    kvz::test_support::FakeRequest request("POST", "{}");
    kvz::test_support::FakeResponse response;
    try {
        web->dispatch("/mukvz/mrp/mrpGetPlanInfo", request, response);
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ("no such plan", e.what());
    }
    EXPECT_EQ(0, response.sends());
}

struct MqttCase {
    const char* name;
    std::string command;
    std::string result;    // what the server answers
    std::string argument;  // what the server must receive
    std::string reply;     // what must be published
    friend void PrintTo(const MqttCase& c, std::ostream* os) { *os << c.name; }
};

class MqttRequest : public PluginRpc, public ::testing::WithParamInterface<MqttCase> {};

// Catches a missing or stale "plan-id", a mission id not passed as a string, the argument in
// place of the result, and a reply that is not compact, not in ascending key order, or published
// on another topic or with other flags.
TEST_P(MqttRequest, IsAnsweredWithTheExactReply) {
    server.set_handler(rpc_test_server::answer(0, GetParam().result));
    ASSERT_TRUE(mqtt->deliver(kTopic2, *json(GetParam().command)));
    expectOneCall(json(GetParam().command)->getValue<std::string>("api"), GetParam().argument);
    EXPECT_TRUE(MqttReplies::onlyReply(*mqtt, kTopic2, GetParam().reply));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MqttRequest,
    ::testing::Values(
        MqttCase{"TextMissionId",
                 R"({"api":"getConfig","type":"request","mission_id":"7","message":{}})",
                 R"({"z":1,"a":{"y":2,"b":3}})", R"({"plan-id":"7"})",
                 R"({"api":"getConfig","from":"","message":{"a":{"b":3,"y":2},"z":1},)"
                 R"("mission_id":"7","pilot_id":"","target":"","type":"response"})"},
        MqttCase{"NumericMissionIdAndFields",
                 R"({"api":"mrpOpenReplay","type":"request","mission_id":42,"from":"f",)"
                 R"("target":"t","pilot_id":9,"seq":1,"message":{"speed":2,"file":"x"}})",
                 R"({})", R"({"file":"x","plan-id":"42","speed":2})",
                 R"({"api":"mrpOpenReplay","from":"f","message":{},"mission_id":"42",)"
                 R"("pilot_id":"9","target":"t","type":"response"})"},
        MqttCase{"PlanIdReplacedByMissingMissionId",
                 R"({"api":"mrpSetRPSpeed","type":"request","message":{"plan-id":"old"}})",
                 R"({"ok":true})", R"({"plan-id":""})",
                 R"({"api":"mrpSetRPSpeed","from":"","message":{"ok":true},"mission_id":"",)"
                 R"("pilot_id":"","target":"","type":"response"})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadResultCase {
    const char* name;
    std::int32_t code;
    std::string result;
    friend void PrintTo(const BadResultCase& c, std::ostream* os) { *os << c.name; }
};

class MqttBadResult : public PluginRpc, public ::testing::WithParamInterface<BadResultCase> {};

// Catches a result that is not a JSON object, or a server error, being published anyway.
TEST_P(MqttBadResult, LeavesTheCallbackAndPublishesNothing) {
    server.set_handler(rpc_test_server::answer(GetParam().code, GetParam().result));
    EXPECT_ANY_THROW(
        mqtt->deliver(kTopic1, *json(R"({"api":"getConfig","type":"request","message":{}})")));
    EXPECT_TRUE(mqtt->publications().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, MqttBadResult,
                         ::testing::Values(BadResultCase{"Array", 0, "[1]"},
                                           BadResultCase{"NotJson", 0, "ok"},
                                           BadResultCase{"Deep", 0, std::string(100000, '[')},
                                           BadResultCase{"ServerError", 1, "{}"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches start/stop/start cycles that let a call run on a freed client, race the client slot
// or the members start writes, or leave a call waiting for its timeout. Run under
// ThreadSanitizer and AddressSanitizer.
TEST(PluginCycles, StartStopWhileThreadsKeepCalling) {
    rpc_test_server server;
    server.set_handler(rpc_test_server::echo_after(milliseconds(5)));
    auto web = std::make_shared<kvz::WebApiBasic>();
    auto mqtt = std::make_shared<kvz::MqttClient>();
    auto plugin = kvz::PluginMissionReplay::createInstance();
    plugin->start(web, mqtt, server.host(), server.port());

    std::atomic<bool> done{false};
    const std::set<std::string> allowed = {"", "rpc client is null", "broken promise"};
    auto caller = [&](int kind) {
        std::set<std::string> errors;
        while (!done.load()) {
            try {
                if (kind == 0) {
                    kvz::test_support::FakeRequest request("POST", R"({"k":1})");
                    kvz::test_support::FakeResponse response;
                    web->dispatch("/mukvz/mrp/mrpGetRPFilePos", request, response);
                } else if (kind == 1) {
                    mqtt->deliver(
                        kTopic1, *json(R"({"api":"mrpGetRPSpeed","type":"request","message":{}})"));
                } else {
                    plugin->pushMessage(R"({"guid":"S","api":"mrpAddRPRecord","msg_id":"m",)"
                                        R"("seq":"s","to":[],"data":{}})");
                }
                errors.insert("");
            } catch (const std::future_error&) {
                // Judged by type alone: the object is shared with the client's I/O thread (see
                // the in-flight tests).
                errors.insert("broken promise");
            } catch (const std::exception& e) {
                errors.insert(e.what());
            }
        }
        return errors;
    };
    std::vector<std::future<std::set<std::string>>> callers;
    for (int i = 0; i < 6; ++i) {
        callers.push_back(std::async(std::launch::async, caller, i % 3));
    }
    for (int cycle = 0; cycle < 8; ++cycle) {
        std::this_thread::sleep_for(milliseconds(40));
        plugin->stop();
        std::this_thread::sleep_for(milliseconds(10));
        plugin->start(web, mqtt, server.host(), server.port());
    }
    std::this_thread::sleep_for(milliseconds(40));
    done.store(true);
    for (auto& f : callers) {
        for (const std::string& error : f.get()) {
            EXPECT_EQ(1u, allowed.count(error)) << error;
        }
    }
    plugin->stop();
}

}  // namespace
