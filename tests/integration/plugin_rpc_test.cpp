// The three front ends end to end against a real loopback RPC server: every path reaches the RPC
// of its own name with its text unchanged, MQTT replies are exact texts, the bus forwards
// mrpAddRPRecord, and start/stop cycles while threads keep calling stay clean.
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
#include "pluginmrp/PluginMissionReplay.h"
#include "rpc/frame_codec.h"
#include "support/FakeHttp.h"
#include "support/rpc_test_server.h"

namespace {

using kvz::test_support::rpc_test_server;
using std::chrono::milliseconds;

const std::string kTopic1 =
    "/mukvz/mrp/FBE242B9-B226-4401-A340-36ABD4D753AD/DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30/cmd";
const std::string kTopic2 =
    "/mukvz/mrp/C5E96E6B-8087-4F06-944F-025A84F27DE4/DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30/cmd";

const std::vector<std::string> kOperations = {
    "mrpSetRPFileDir", "mrpGetRPFileDir", "mrpAddRPRecord", "mrpGetRPRecords",
    "mrpOpenReplay",   "mrpPauseReplay",  "mrpStopReplay",  "mrpGetPlanInfo",
    "mrpGetPlanList",  "getConfig",       "setConfig",      "mrpGetRPFileSize",
    "mrpGetRPFilePos", "mrpSetRPFilePos", "mrpGetRPSpeed",  "mrpSetRPSpeed"};

Poco::JSON::Object::Ptr json(const std::string& text) {
    return Poco::JSON::Parser().parse(text).extract<Poco::JSON::Object::Ptr>();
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

    rpc_test_server server;
    std::shared_ptr<kvz::WebApiBasic> web = std::make_shared<kvz::WebApiBasic>();
    std::shared_ptr<kvz::MqttClient> mqtt = std::make_shared<kvz::MqttClient>();
    std::shared_ptr<kvz::PluginMissionReplay> plugin = kvz::PluginMissionReplay::createInstance();
};

// Catches a route wired to another operation or RPC name, or a body or result that is parsed,
// trimmed or rewritten on the way (empty and non-JSON bodies included).
TEST_F(PluginRpc, EveryPathReachesTheRpcOfItsNameUnchanged) {
    const std::vector<std::string> bodies = {"", "not json {", R"({"b":1, "a":[2]})"};
    std::size_t seen = 0;
    for (const std::string& name : kOperations) {
        for (const std::string& body : bodies) {
            EXPECT_EQ(body, post("/mukvz/mrp/" + name, body));
            ASSERT_TRUE(server.wait_for_calls(++seen, milliseconds(5000)));
            const auto call = server.calls().back();
            EXPECT_EQ(kvz::rpc::rpc_function_id(name), call.header.function_id) << name;
            EXPECT_EQ(body, call.argument());
        }
    }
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
    const auto published = mqtt->publications();
    ASSERT_EQ(1u, published.size());
    EXPECT_EQ(GetParam().reply, published[0].message);
    EXPECT_EQ(kTopic2, published[0].topic);
    EXPECT_EQ(0, published[0].qos);
    EXPECT_EQ(0, published[0].retained);
    EXPECT_EQ(1, published[0].flags);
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

// Catches a bus request that is answered, or whose data reaches the RPC other than as compact
// text with its keys in ascending order.
TEST_F(PluginRpc, BusForwardsAddRecordDataAndSendsNothing) {
    std::vector<std::string> sent;
    plugin->setMessageSender([&](std::string text) { sent.push_back(std::move(text)); });
    server.set_handler(rpc_test_server::answer(0, "not even json"));
    plugin->pushMessage(R"({"guid":"S","api":"mrpAddRPRecord","msg_id":1,"seq":2,"to":[],)"
                        R"("data":{"b":1,"a":{"d":[2, 3],"c":"x"}}})");
    expectOneCall("mrpAddRPRecord", R"({"a":{"c":"x","d":[2,3]},"b":1})");
    EXPECT_TRUE(sent.empty());
}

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
