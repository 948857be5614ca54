// The simulator served to the system's own RPC client: calls, server errors, many callers on one
// link, and the client healing its link across a simulator restart.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rpc/rpc_client.h"
#include "sim/SmaSimulator.h"

namespace {

using kvz::rpc::rpc_client;
using kvz::sim::SmaSimulator;
using namespace std::chrono_literals;

std::string call(rpc_client& client, const std::string& name, const std::string& json) {
    return client.invoke<5000, std::string>(name, json);
}

class SimWithRpcClient : public ::testing::Test {
  protected:
    void SetUp() override {
        port = simulator.start("127.0.0.1", 0);
        client.set_auto_reconnect();
        client.start_heartbeat(1);
        ASSERT_TRUE(client.connect_to("127.0.0.1", port));
    }

    SmaSimulator simulator;
    unsigned short port = 0;
    rpc_client client;
};

// Catches answers that the client cannot decode, or server errors that do not reach the caller
// as std::logic_error with the server's message.
TEST_F(SimWithRpcClient, ResultsAndErrorsReachTheCaller) {
    EXPECT_EQ(R"({"dir":"/srv/rp"})", call(client, "mrpSetRPFileDir", R"({"dir":"/srv/rp"})"));
    const std::string opened = call(client, "mrpOpenReplay", R"({"plan_id":"plan-001"})");
    EXPECT_NE(std::string::npos, opened.find(R"("file":"/srv/rp/plan-001.rpf")")) << opened;
    EXPECT_EQ(R"({"position":100})", call(client, "mrpSetRPFilePos", R"({"position":100})"));
    call(client, "mrpStopReplay", "");
    try {
        call(client, "mrpGetRPFilePos", "{}");
        FAIL() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_EQ(std::string("mrpGetRPFilePos: no replay is open"), e.what());
    }
}

// Catches answers delivered to the wrong caller when many threads share one link.
TEST_F(SimWithRpcClient, ManyCallersOnOneLinkGetTheirOwnAnswers) {
    std::vector<std::thread> threads;
    std::vector<std::string> failures(8);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t, &failures] {
            try {
                for (int i = 0; i < 50; ++i) {
                    const std::string id = "c" + std::to_string(t) + "-" + std::to_string(i);
                    const std::string added =
                        call(client, "mrpAddRPRecord",
                             R"({"plan_id":"plan-002","file_size":7,"record_id":")" + id + R"("})");
                    if (added.find(R"("record_id":")" + id + "\"") == std::string::npos) {
                        failures[t] = "answer for another call: " + added;
                        return;
                    }
                }
            } catch (const std::exception& e) {
                failures[t] = e.what();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const std::string& failure : failures) {
        EXPECT_EQ("", failure);
    }
}

// Catches a simulator restart that the client's reconnection cannot follow, or that loses the
// replay state of the embedded simulator.
TEST_F(SimWithRpcClient, ClientReconnectsAfterRestartOnTheSamePort) {
    call(client, "mrpSetRPSpeed", R"({"speed":8})");
    simulator.stop();
    EXPECT_ANY_THROW(call(client, "mrpGetRPSpeed", "{}"));
    ASSERT_EQ(port, simulator.start("127.0.0.1", port));
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!client.is_connected() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(client.is_connected());
    EXPECT_EQ(R"({"speed":8})", call(client, "mrpGetRPSpeed", "{}"));
}

}  // namespace
