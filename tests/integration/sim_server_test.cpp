// The simulator's TCP server on loopback: a replay session, many connections, heartbeats,
// garbage, and stop while clients are connected.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "rpc/frame_codec.h"
#include "sim/OperationError.h"
#include "sim/SmaSimulator.h"
#include "sim_test_client.h"

namespace {

using kvz::rpc::frame_header;
using kvz::sim::ErrorCode;
using kvz::sim::SmaSimulator;
using kvz::test_support::SimTestClient;

constexpr int code(ErrorCode c) {
    return static_cast<int>(c);
}

class SimulatorServer : public ::testing::Test {
  protected:
    void SetUp() override { port = simulator.start("127.0.0.1", 0); }

    std::unique_ptr<SimTestClient> connect() {
        return std::make_unique<SimTestClient>("127.0.0.1", port);
    }

    SmaSimulator simulator;
    unsigned short port = 0;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Catches a server that does not map function ids back to operations, loses state between
// calls of one connection, or answers with another frame shape than the client reads.
TEST_F(SimulatorServer, ServesAReplaySession) {
    auto client = connect();
    EXPECT_EQ(0, client->call("mrpSetRPFileDir", R"({"dir":"/tmp/rp"})").code);
    EXPECT_EQ(0, client->call("mrpAddRPRecord", R"({"record_id":"r1","plan_id":"plan-002"})").code);
    const auto opened = client->call("mrpOpenReplay", R"({"record_id":"r1","plan-id":"7"})");
    EXPECT_EQ(0, opened.code) << opened.text;
    EXPECT_TRUE(contains(opened.text, R"("file":"/tmp/rp/r1.rpf")")) << opened.text;
    EXPECT_TRUE(contains(client->call("mrpPauseReplay", "{}").text, R"("state":"paused")"));
    EXPECT_EQ(R"({"speed":4})", client->call("mrpSetRPSpeed", R"({"speed":4})").text);
    EXPECT_EQ(R"({"position":1234})", client->call("mrpSetRPFilePos", R"({"position":1234})").text);
    EXPECT_EQ(R"({"position":1234})", client->call("mrpGetRPFilePos", "{}").text);
    const auto stopped = client->call("mrpStopReplay", "{}");
    EXPECT_TRUE(contains(stopped.text, R"("state":"stopped")")) << stopped.text;
    const auto afterStop = client->call("mrpGetRPFilePos", "{}");
    EXPECT_EQ(code(ErrorCode::wrongState), afterStop.code);
    EXPECT_EQ("mrpGetRPFilePos: no replay is open", afterStop.text);
}

// Catches a response frame whose header does not echo the call id and function id or whose body
// is not the [code, text] array.
TEST_F(SimulatorServer, AnswerFrameEchoesTheCall) {
    auto client = connect();
    client->sendCall(77, "getConfig", "{}");
    const auto answer = client->readFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(kvz::rpc::frame_magic, answer->header.magic);
    EXPECT_EQ(kvz::rpc::frame_type_call, answer->header.frame_type);
    EXPECT_EQ(77u, answer->header.call_id);
    EXPECT_EQ(0x4641384Eu, answer->header.function_id);
    EXPECT_EQ(answer->body.size(), answer->header.body_length);
    const auto result = kvz::rpc::decode_result(answer->body.data(), answer->body.size());
    EXPECT_EQ(0, result.code);
    EXPECT_EQ(R"({"byte_rate":65536,"max_records":1000,"service_name":"sma-sim"})", result.text);
}

// Catches a heartbeat that is answered, or that disturbs the call after it.
TEST_F(SimulatorServer, IgnoresHeartbeats) {
    auto client = connect();
    frame_header heartbeat;
    const std::string beat = SimTestClient::frame(heartbeat, "");
    ASSERT_EQ(20u, beat.size());
    client->send(beat + beat + SimTestClient::callFrame(5, "mrpGetRPSpeed", "{}") + beat);
    const auto answer = client->readFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(5u, answer->header.call_id);
    EXPECT_EQ(R"({"speed":1})", client->call("mrpGetRPSpeed", "{}").text);
}

// Catches answers that come out of order on a connection, or connections that share or block
// each other, when many clients pipeline calls at once.
TEST_F(SimulatorServer, ServesManyConnectionsEachInOrder) {
    constexpr int clients = 8;
    constexpr int calls = 100;
    std::vector<std::thread> threads;
    std::vector<std::string> failures(clients);
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([this, c, &failures] {
            try {
                SimTestClient client("127.0.0.1", port);
                std::string burst;
                for (int i = 1; i <= calls; ++i) {
                    const std::string name = i % 2 ? "mrpGetRPSpeed" : "mrpGetPlanInfo";
                    burst += SimTestClient::callFrame(i, name, R"({"plan_id":"plan-001"})");
                }
                client.send(burst);
                for (int i = 1; i <= calls; ++i) {
                    const auto answer = client.readFrame();
                    const auto result =
                        kvz::rpc::decode_result(answer->body.data(), answer->body.size());
                    const bool speed = contains(result.text, "speed");
                    if (answer->header.call_id != static_cast<std::uint64_t>(i) ||
                        result.code != 0 || speed != (i % 2 == 1)) {
                        failures[c] = "call " + std::to_string(i) + " answered by " +
                                      std::to_string(answer->header.call_id);
                        return;
                    }
                }
            } catch (const std::exception& e) {
                failures[c] = e.what();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int c = 0; c < clients; ++c) {
        EXPECT_EQ("", failures[c]) << "client " << c;
    }
}

enum class Outcome { answered, dropped };

struct GarbageCase {
    const char* name;
    std::string bytes;
    Outcome outcome;
    int code;             // when answered
    std::string message;  // part of the answer's text
    friend void PrintTo(const GarbageCase& c, std::ostream* os) { *os << c.name; }
};

frame_header headerOf(std::uint8_t type, std::uint32_t length, std::uint64_t callId,
                      std::uint32_t functionId) {
    frame_header header;
    header.frame_type = type;
    header.body_length = length;
    header.call_id = callId;
    header.function_id = functionId;
    return header;
}

std::string rawFrame(std::uint8_t type, const std::string& body, std::uint64_t callId = 9,
                     const std::string& name = "getConfig") {
    return SimTestClient::frame(headerOf(type, static_cast<std::uint32_t>(body.size()), callId,
                                         kvz::rpc::rpc_function_id(name)),
                                body);
}

class SimulatorGarbage : public SimulatorServer,
                         public ::testing::WithParamInterface<GarbageCase> {};

// Catches a server that crashes, hangs, or stays silent on a malformed frame, or that is not
// serving other clients afterwards.
TEST_P(SimulatorGarbage, AnswersOrDropsAndKeepsServing) {
    const GarbageCase& c = GetParam();
    auto client = connect();
    client->send(c.bytes);
    if (c.outcome == Outcome::dropped) {
        EXPECT_TRUE(client->closedByServer());
    } else {
        const auto answer = client->readFrame();
        ASSERT_TRUE(answer);
        EXPECT_EQ(9u, answer->header.call_id);
        const auto result = kvz::rpc::decode_result(answer->body.data(), answer->body.size());
        EXPECT_EQ(c.code, result.code);
        EXPECT_TRUE(contains(result.text, c.message)) << result.text;
        EXPECT_EQ(0, client->call("mrpGetRPSpeed", "{}").code) << "the connection goes on";
    }
    EXPECT_EQ(0, connect()->call("mrpGetRPSpeed", "{}").code) << "the server goes on";
}

const std::string configArgument = "\x91\xA2{}";

INSTANTIATE_TEST_SUITE_P(
    Frames, SimulatorGarbage,
    ::testing::Values(
        GarbageCase{"TypeTwo", rawFrame(2, configArgument), Outcome::answered,
                    code(ErrorCode::malformedRequest), "frame type 2 is not a call request"},
        GarbageCase{"Publication", rawFrame(1, configArgument), Outcome::answered,
                    code(ErrorCode::malformedRequest), "frame type 1"},
        GarbageCase{"UnknownFunction", rawFrame(0, configArgument, 9, "mrpopenreplay"),
                    Outcome::answered, code(ErrorCode::unknownOperation), "unknown function id 0x"},
        GarbageCase{"BodyNotMessagePack", rawFrame(0, "\xC1"), Outcome::answered,
                    code(ErrorCode::malformedRequest), "getConfig: call body"},
        GarbageCase{"BodyNotArray", rawFrame(0, "\xA2{}"), Outcome::answered,
                    code(ErrorCode::malformedRequest), "not a MessagePack array"},
        GarbageCase{"ArgumentNotString", rawFrame(0, "\x91\x05"), Outcome::answered,
                    code(ErrorCode::malformedRequest), "not a string"},
        GarbageCase{"NoArgument", rawFrame(0, "\x90"), Outcome::answered,
                    code(ErrorCode::malformedRequest), "no argument"},
        GarbageCase{"TruncatedArgument", rawFrame(0, "\x91\xA5{}"), Outcome::answered,
                    code(ErrorCode::malformedRequest), "getConfig:"},
        GarbageCase{"ArgumentNotJson", rawFrame(0, "\x91\xA1{"), Outcome::answered,
                    code(ErrorCode::invalidArgument), "not valid JSON"},
        GarbageCase{"EmptyBodyWithCallId", rawFrame(0, ""), Outcome::answered,
                    code(ErrorCode::malformedRequest), "without a body"},
        GarbageCase{"LengthAtLimit",
                    SimTestClient::frame(headerOf(0, kvz::rpc::body_length_limit, 9, 0), ""),
                    Outcome::dropped, 0, ""},
        GarbageCase{"LengthHuge", SimTestClient::frame(headerOf(0, 0xFFFFFFFFu, 9, 0), "xyz"),
                    Outcome::dropped, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches a largest valid frame that is refused, or a reassembly that loses bytes across reads.
TEST_F(SimulatorServer, ReadsTheLargestFrameInPieces) {
    auto client = connect();
    const std::string dir = "/" + std::string(4095, 'd');
    const std::string member = R"({"dir":")" + dir + R"("})";
    // Array header and str 32 header take 6 bytes; the rest of the largest body is the argument.
    const std::string json =
        std::string(kvz::rpc::max_body_length - 6 - member.size(), ' ') + member;
    const std::string frame = SimTestClient::callFrame(3, "mrpSetRPFileDir", json);
    ASSERT_EQ(kvz::rpc::frame_header_size + kvz::rpc::max_body_length, frame.size());
    for (std::size_t at = 0; at < frame.size(); at += 1 << 20) {
        client->send(frame.substr(at, 1 << 20));
    }
    const auto answer = client->readFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(3u, answer->header.call_id);
    const auto result = kvz::rpc::decode_result(answer->body.data(), answer->body.size());
    EXPECT_EQ(0, result.code) << result.text.substr(0, 200);
    EXPECT_EQ(R"({"dir":")" + dir + R"("})", result.text);
}

// Adds `count` records with 1 KiB descriptions, pipelined in batches, spread over the plans in
// turn when `spread` is set.
void addFullRecords(SimTestClient& client, int count, bool spread) {
    const std::string description(1024, 'd');
    constexpr int batch = 250;
    for (int first = 0; first < count; first += batch) {
        std::string frames;
        const int last = std::min(count, first + batch);
        for (int i = first; i < last; ++i) {
            const std::string plan = "plan-00" + std::to_string(spread ? 1 + i % 3 : 1);
            frames += SimTestClient::callFrame(static_cast<std::uint64_t>(i + 1), "mrpAddRPRecord",
                                               R"({"record_id":"r)" + std::to_string(i) +
                                                   R"(","plan_id":")" + plan +
                                                   R"(","description":")" + description + R"("})");
        }
        client.send(frames);
        for (int i = first; i < last; ++i) {
            const auto answer = client.readFrame();
            ASSERT_TRUE(answer);
            ASSERT_EQ(0, kvz::rpc::decode_result(answer->body.data(), answer->body.size()).code);
        }
    }
}

// Catches a record listing that the documented limits allow but a frame cannot carry being lost
// as an internal error: it is refused as out of range, naming the operation, the limit and the
// way around it, and a plan's own records still come.
TEST_F(SimulatorServer, RecordListingBeyondOneFrameIsRefusedWithTheWayAround) {
    auto client = connect();
    ASSERT_EQ(
        0, client->call("setConfig", R"({"service_name":"full","byte_rate":1,"max_records":10000})")
               .code);
    addFullRecords(*client, 10000, true);
    const auto whole = client->call("mrpGetRPRecords", "{}");
    EXPECT_EQ(code(ErrorCode::outOfRange), whole.code);
    EXPECT_EQ(0u, whole.text.rfind("mrpGetRPRecords: ", 0)) << whole.text.substr(0, 200);
    EXPECT_TRUE(contains(whole.text, "10485759 bytes")) << whole.text.substr(0, 200);
    EXPECT_TRUE(contains(whole.text, R"("plan_id")")) << whole.text.substr(0, 200);
    const auto onePlan = client->call("mrpGetRPRecords", R"({"plan_id":"plan-002"})");
    EXPECT_EQ(0, onePlan.code) << onePlan.text.substr(0, 200);
    EXPECT_EQ(0u, onePlan.text.rfind(R"({"count":3333,)", 0)) << onePlan.text.substr(0, 200);
}

// Catches a stop that hangs on connected or half-sent clients, leaves their connections open,
// or loses the replay state for a later start.
TEST_F(SimulatorServer, StopClosesConnectedClientsAndRestartKeepsState) {
    auto idle = connect();
    auto partial = connect();
    auto busy = connect();
    EXPECT_EQ(0, busy->call("mrpSetRPFileDir", R"({"dir":"/kept"})").code);
    partial->send(SimTestClient::callFrame(1, "getConfig", "{}").substr(0, 11));
    std::string flood;
    for (int i = 0; i < 2000; ++i) {
        flood += SimTestClient::callFrame(i + 10, "mrpGetPlanList", "{}");
    }
    busy->send(flood);

    const auto before = std::chrono::steady_clock::now();
    simulator.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_TRUE(idle->closedByServer());
    EXPECT_TRUE(partial->closedByServer());
    simulator.stop();  // idempotent

    port = simulator.start("127.0.0.1", 0);
    EXPECT_EQ(R"({"dir":"/kept"})", connect()->call("mrpGetRPFileDir", "{}").text);
}

struct StartCase {
    const char* name;
    std::string address;
    friend void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }
};

class SimulatorStartFailure : public ::testing::TestWithParam<StartCase> {};

// Catches a start that accepts a host name or an address it cannot bind without throwing
// std::system_error.
TEST_P(SimulatorStartFailure, ThrowsSystemError) {
    SmaSimulator simulator;
    EXPECT_THROW(simulator.start(GetParam().address, 0), std::system_error);
}

INSTANTIATE_TEST_SUITE_P(Addresses, SimulatorStartFailure,
                         ::testing::Values(StartCase{"HostName", "localhost"},
                                           StartCase{"Empty", ""},
                                           StartCase{"NotLocal", "192.0.2.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a second simulator that silently shares a port in use.
TEST_F(SimulatorServer, StartOnAPortInUseThrows) {
    SmaSimulator second;
    EXPECT_THROW(second.start("127.0.0.1", port), std::system_error);
}

// Catches an IPv6 listener that does not work; skipped where the machine has no IPv6 loopback.
TEST(SimulatorIpv6, ServesOnIpv6Loopback) {
    SmaSimulator simulator;
    unsigned short port = 0;
    try {
        port = simulator.start("::1", 0);
    } catch (const std::system_error& e) {
        GTEST_SKIP() << "no IPv6 loopback: " << e.what();
    }
    SimTestClient client("::1", port);
    EXPECT_EQ(R"({"speed":1})", client.call("mrpGetRPSpeed", "{}").text);
}

}  // namespace
