// The simulator's I/O threads when memory runs out: real connections on loopback, with this
// program's operator new made to fail on every thread but the test's own
// (support/FailingAllocator.h). Each exception is logged and answered or ends one connection; no
// thread ends, and the server serves on.
#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/frame_codec.h"
#include "sim/OperationError.h"
#include "sim/SimLog.h"
#include "sim/SmaSimulator.h"
#include "sim_test_client.h"
#include "support/FailingAllocator.h"
#include "support/LogCapture.h"

namespace {

using kvz::sim::ErrorCode;
using kvz::sim::SimUsage;
using kvz::sim::SmaSimulator;
using kvz::test_support::LogCapture;
using kvz::test_support::LogLine;
using kvz::test_support::SimTestClient;
using namespace std::chrono_literals;
namespace FailingAllocator = kvz::test_support::FailingAllocator;
using Fault = FailingAllocator::Fault;

class SimulatorOutOfMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        // Only threads other than the test's fail, so the test itself goes on.
        FailingAllocator::exemptThisThread();
        log = new LogCapture;
        Poco::Logger::get(kvz::sim::SimLog::loggerName).setChannel(log);
        port = simulator.start("127.0.0.1", 0);
    }

    void TearDown() override {
        disarm();
        simulator.stop();
        Poco::Logger::get(kvz::sim::SimLog::loggerName).setChannel(nullptr);
    }

    static void arm(Fault kind, std::size_t size = 0) { FailingAllocator::arm(kind, size); }
    static void disarm() { FailingAllocator::disarm(); }

    std::unique_ptr<SimTestClient> connect() {
        return std::make_unique<SimTestClient>("127.0.0.1", port);
    }

    bool logged(const std::string& part) {
        for (const LogLine& line : log->records()) {
            if (line.text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Waits until only `connections` remain and they hold nothing.
    SimUsage awaitRest(std::size_t connections) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        SimUsage usage = simulator.usage();
        while (
            (usage.connections != connections || usage.inputBytes != 0 || usage.answerBytes != 0) &&
            std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            usage = simulator.usage();
        }
        return usage;
    }

    SmaSimulator simulator;
    unsigned short port = 0;
    Poco::AutoPtr<LogCapture> log;
};

// Sends bytes that the server may refuse half way by closing the connection.
void sendRegardless(SimTestClient& client, const std::string& bytes) {
    try {
        client.send(bytes);
    } catch (const std::runtime_error&) {
        // the server closed the connection while the bytes went out
    }
}

// Catches an exception while answering one call leaving its I/O thread (which ends the process),
// or ending the connection: the call gets code 9 naming its operation, the failure is logged,
// and the connection goes on.
TEST_F(SimulatorOutOfMemory, CallWhoseAnswerCannotBeMadeGetsAnInternalError) {
    auto client = connect();
    ASSERT_EQ(0, client->call("mrpGetRPSpeed", "{}").code);
    // The argument is copied out of the frame into a string of its length plus one.
    const std::string argument = R"({"dir":"/fault","pad":")" + std::string(40000, 'p') + R"("})";
    const std::string frame = SimTestClient::callFrame(5, "mrpSetRPFileDir", argument);
    arm(Fault::sizeOf, argument.size() + 1);
    client->send(frame);
    const auto answer = client->readFrame();
    disarm();
    ASSERT_TRUE(answer);
    EXPECT_EQ(5u, answer->header.call_id);
    const auto result = kvz::rpc::decode_result(answer->body.data(), answer->body.size());
    EXPECT_EQ(static_cast<int>(ErrorCode::internalError), result.code);
    EXPECT_EQ("mrpSetRPFileDir: internal error: std::bad_alloc", result.text);
    EXPECT_TRUE(logged("sma-sim: a call is answered with an internal error: std::bad_alloc"));
    EXPECT_EQ(R"({"dir":"/var/lib/sma/replay"})", client->call("mrpGetRPFileDir", "{}").text);
}

// Catches an exception while buffering a connection's input leaving its I/O thread: that
// connection is closed, the failure is logged, and the server serves other clients.
TEST_F(SimulatorOutOfMemory, ConnectionWhoseInputCannotBeKeptIsClosed) {
    auto client = connect();
    ASSERT_EQ(0, client->call("mrpGetRPSpeed", "{}").code);
    // The start of a larger frame: however its bytes come in, keeping them all takes a buffer of
    // at least 32 KiB (larger ones are mapped pages, not from operator new).
    const std::string frame = SimTestClient::callFrame(
        6, "mrpSetRPFileDir", std::string(2 << 20, ' ') + R"({"dir":"/fault"})");
    arm(Fault::atLeast, 32 * 1024);
    sendRegardless(*client, frame.substr(0, 40000));
    const bool closed = client->closedByServer();
    disarm();
    EXPECT_TRUE(closed);
    EXPECT_TRUE(
        logged("sma-sim: a connection is closed after an error while reading: "
               "std::bad_alloc"));
    EXPECT_EQ(0, connect()->call("mrpGetRPSpeed", "{}").code);
    client.reset();
    EXPECT_EQ(0u, awaitRest(0).connections);
}

// Catches an I/O thread or the acceptor that does not survive a time in which no allocation
// succeeds at all (not even the log's): the connections it touches close, and once memory is
// back, the server accepts and serves again.
TEST_F(SimulatorOutOfMemory, ServerServesAgainAfterAllocationsFailedEverywhere) {
    auto before = connect();
    ASSERT_EQ(0, before->call("mrpGetRPSpeed", "{}").code);
    const std::string call = SimTestClient::callFrame(7, "mrpGetPlanList", "{}");
    arm(Fault::every);
    before->send(call);
    const bool beforeClosed = before->closedByServer();
    auto during = connect();
    sendRegardless(*during, call);
    const bool duringClosed = during->closedByServer();
    disarm();
    EXPECT_TRUE(beforeClosed);
    EXPECT_TRUE(duringClosed);

    auto after = connect();
    const auto answer = after->call("mrpGetPlanList", "{}");
    EXPECT_EQ(0, answer.code);
    EXPECT_EQ(0u, answer.text.rfind(R"({"count":3,)", 0)) << answer.text;
    before.reset();
    during.reset();
    EXPECT_EQ(1u, awaitRest(1).connections);
}

}  // namespace
