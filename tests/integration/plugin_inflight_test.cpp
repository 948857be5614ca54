// Calls in flight while the plugin is stopped, restarted or destroyed: against a server that never
// answers, every waiting call must fail at once (long before its 5 s timeout), stop must return
// promptly, and nothing freed may be touched.
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kvz/MqttClient.h"
#include "kvz/WebApiBasic.h"
#include "pluginmrp/PluginMissionReplay.h"
#include "support/FakeHttp.h"
#include "support/rpc_test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using kvz::test_support::rpc_test_server;

const std::string kTopic =
    "/mukvz/mrp/FBE242B9-B226-4401-A340-36ABD4D753AD/DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30/cmd";

// How one call ended: the text of its exception (empty when it returned) and when it ended.
struct Outcome {
    std::string error;
    Clock::time_point end;
};

// A failure of the link ("broken promise") is recorded by its type alone. Its exception object
// is shared with the client's I/O thread, which may drop the last reference to it; that release
// happens inside the uninstrumented C++ runtime, so ThreadSanitizer would take any read of the
// object here for a race with its deallocation.
template <typename Call>
Outcome run(Call call) {
    try {
        call();
        return {"", Clock::now()};
    } catch (const std::future_error&) {
        return {"broken promise", Clock::now()};
    } catch (const std::exception& e) {
        return {e.what(), Clock::now()};
    }
}

Poco::JSON::Object::Ptr command(const std::string& api) {
    return Poco::JSON::Parser()
        .parse(R"({"api":")" + api + R"(","type":"request","mission_id":"1","message":{}})")
        .extract<Poco::JSON::Object::Ptr>();
}

class InFlight : public ::testing::Test {
  protected:
    void SetUp() override {
        server.set_handler(rpc_test_server::silent());
        plugin->start(web, mqtt, server.host(), server.port());
    }

    // Starts calls on the three front ends, two threads each, that wait for the silent server.
    void launchCalls() {
        for (int i = 0; i < 2; ++i) {
            calls.push_back(std::async(std::launch::async, [this] {
                return run([this] {
                    kvz::test_support::FakeRequest request("POST", "{}");
                    kvz::test_support::FakeResponse response;
                    web->dispatch("/mukvz/mrp/mrpGetPlanList", request, response);
                });
            }));
            calls.push_back(std::async(std::launch::async, [this] {
                return run([this] { mqtt->deliver(kTopic, *command("getConfig")); });
            }));
            calls.push_back(std::async(std::launch::async, [this] {
                return run([this] {
                    bus->pushMessage(R"({"guid":"S","api":"mrpAddRPRecord","msg_id":"m",)"
                                     R"("seq":"s","to":[],"data":{}})");
                });
            }));
        }
        ASSERT_TRUE(server.wait_for_calls(calls.size(), std::chrono::milliseconds(4000)));
    }

    // Every call failed as a call on a client taken down does, well before the call timeout.
    void expectAllFailedPromptly(Clock::time_point stopped) {
        for (auto& call : calls) {
            const Outcome outcome = call.get();
            EXPECT_EQ("broken promise", outcome.error);
            EXPECT_LT(std::chrono::duration<double>(outcome.end - stopped).count(), 3.0);
        }
        EXPECT_TRUE(mqtt->publications().empty());
    }

    rpc_test_server server;
    std::shared_ptr<kvz::WebApiBasic> web = std::make_shared<kvz::WebApiBasic>();
    std::shared_ptr<kvz::MqttClient> mqtt = std::make_shared<kvz::MqttClient>();
    std::shared_ptr<kvz::PluginMissionReplay> plugin = kvz::PluginMissionReplay::createInstance();
    kvz::PluginMissionReplay* bus = plugin.get();
    std::vector<std::future<Outcome>> calls;
};

// Catches a stop that leaves waiting calls to their timeout, lets them run on a destroyed
// client, or blocks until they end on their own.
TEST_F(InFlight, StopFailsWaitingCallsAtOnce) {
    launchCalls();
    const auto stopped = Clock::now();
    plugin->stop();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - stopped).count(), 3.0);
    expectAllFailedPromptly(stopped);
}

// Catches a repeated start that leaves the calls on the replaced client waiting, or frees that
// client under them.
TEST_F(InFlight, RestartFailsCallsOnTheReplacedClient) {
    launchCalls();
    const auto restarted = Clock::now();
    plugin->start(web, mqtt, server.host(), server.port());
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - restarted).count(), 3.0);
    expectAllFailedPromptly(restarted);
    plugin->stop();
}

// Catches an MQTT callback that holds a raw pointer to the plugin: destroying the plugin while a
// command waits must fail the command at once and touch nothing freed (AddressSanitizer watches).
TEST_F(InFlight, DestroyWhileMqttCommandWaits) {
    auto waiting = std::async(std::launch::async, [this] {
        return run([this] { mqtt->deliver(kTopic, *command("mrpGetRPSpeed")); });
    });
    ASSERT_TRUE(server.wait_for_calls(1, std::chrono::milliseconds(4000)));
    const auto destroyed = Clock::now();
    bus = nullptr;
    plugin.reset();
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - destroyed).count(), 3.0);
    calls.push_back(std::move(waiting));
    expectAllFailedPromptly(destroyed);
    EXPECT_TRUE(mqtt->topics().empty());
    // A command delivered late, through a callback copied before the unsubscription, finds the
    // plugin gone.
    EXPECT_FALSE(mqtt->deliver(kTopic, *command("mrpGetRPSpeed")));
}

}  // namespace
