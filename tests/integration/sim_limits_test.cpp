// The simulator's bounds on loopback: how many connections it serves at once, which of the clients
// waiting beyond them it serves, how much input it keeps for a connection, how many unwritten
// answers it lets pile up for a client that does not read, and that everything it held is given
// back when the clients go.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rpc/frame_codec.h"
#include "sim/SimLimits.h"
#include "sim/SmaSimulator.h"
#include "sim_test_client.h"

namespace {

using kvz::rpc::frame_header;
using kvz::sim::SimUsage;
using kvz::sim::SmaSimulator;
using kvz::test_support::SimTestClient;
using namespace std::chrono_literals;
namespace limits = kvz::sim::limits;

// How long the simulator's usage may take to reach what a test waits for: a bound on a hang, not
// on speed. The simulator takes in what its clients send as fast as its threads run, and the
// largest wait here, for 36 MiB of frames taken in, took 4 to 7 s under ThreadSanitizer on two
// cores beside four busy loops and over 10 s with eight tests at once on them (0.6 s alone,
// unsanitized). Well below the test runner's limit of 300 s.
constexpr auto settle = 60s;

class SimulatorLimits : public ::testing::Test {
  protected:
    void SetUp() override { port = simulator.start("127.0.0.1", 0); }

    std::unique_ptr<SimTestClient> connect() {
        return std::make_unique<SimTestClient>("127.0.0.1", port);
    }

    // Waits until the simulator's usage satisfies `done`; the last usage seen either way.
    SimUsage awaitUsage(const std::function<bool(const SimUsage&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + settle;
        SimUsage usage = simulator.usage();
        while (!done(usage) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            usage = simulator.usage();
        }
        return usage;
    }

    // Waits until only `connections` remain and they hold nothing.
    SimUsage awaitRest(std::size_t connections) {
        return awaitUsage([connections](const SimUsage& u) {
            return u.connections == connections && u.inputBytes == 0 && u.answerBytes == 0;
        });
    }

    SmaSimulator simulator;
    unsigned short port = 0;
};

frame_header headerOf(std::uint32_t length, std::uint64_t callId, const std::string& name) {
    frame_header header;
    header.body_length = length;
    header.call_id = callId;
    header.function_id = kvz::rpc::rpc_function_id(name);
    return header;
}

// Catches a server that takes every connection a client opens: once the limit is reached, a
// further client is neither served nor refused but waits, and is served as soon as a slot frees.
TEST_F(SimulatorLimits, ConnectionsBeyondTheLimitWaitForAFreeSlot) {
    std::vector<std::unique_ptr<SimTestClient>> served;
    for (std::size_t i = 0; i < limits::maxConnections; ++i) {
        served.push_back(connect());
        ASSERT_EQ(0, served.back()->call("mrpGetRPSpeed", "{}").code) << "connection " << i;
    }
    EXPECT_EQ(limits::maxConnections, simulator.usage().connections);

    auto waiting = connect();  // completes in the kernel's backlog
    waiting->sendCall(1, "mrpGetRPSpeed", "{}");
    EXPECT_FALSE(waiting->readableWithin(500ms)) << "served beyond the limit";
    EXPECT_EQ(limits::maxConnections, simulator.usage().connections);

    served.front().reset();
    const auto answer = waiting->readFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(1u, answer->header.call_id);
    EXPECT_EQ(0, served.back()->call("mrpGetRPSpeed", "{}").code) << "the others go on";
    EXPECT_LE(simulator.usage().connections, limits::maxConnections);
}

struct BacklogEndCase {
    const char* name;
    std::function<void(SimTestClient&)> end;  // what a client waiting in the backlog does last
    bool carriedOut;                          // whether the call it sent before takes effect
    friend void PrintTo(const BacklogEndCase& c, std::ostream* os) { *os << c.name; }
};

class SimulatorBacklog : public SimulatorLimits,
                         public ::testing::WithParamInterface<BacklogEndCase> {};

// Catches a server that carries out (and answers into the void) the calls of a client that reset
// its connection while it waited in the backlog: after a flood every such connection then holds a
// descriptor for a turn of answers and delays the clients behind it. And one that drops the calls
// of a waiting client that only finished sending, which still reads its answers.
TEST_P(SimulatorBacklog, CallsOfAWaitingClientAreCarriedOutUnlessItResetTheConnection) {
    const BacklogEndCase& c = GetParam();
    std::vector<std::unique_ptr<SimTestClient>> served;
    for (std::size_t i = 0; i < limits::maxConnections; ++i) {
        served.push_back(connect());
        ASSERT_EQ(0, served.back()->call("mrpGetRPSpeed", "{}").code) << "connection " << i;
    }
    auto waiting = connect();  // completes in the kernel's backlog
    waiting->sendCall(1, "mrpSetRPSpeed", R"({"speed":4})");
    c.end(*waiting);
    auto next = connect();   // behind it in the backlog
    served.front().reset();  // one free slot: the waiting client is served first, then the next
    if (c.carriedOut) {
        const auto answer = waiting->readFrame();
        ASSERT_TRUE(answer);
        EXPECT_EQ(1u, answer->header.call_id);
    }
    EXPECT_EQ(c.carriedOut ? R"({"speed":4})" : R"({"speed":1})",
              next->call("mrpGetRPSpeed", "{}").text);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, SimulatorBacklog,
    ::testing::Values(BacklogEndCase{"FinishedSending", [](SimTestClient& c) { c.finishSending(); },
                                     true},
                      BacklogEndCase{"Reset", [](SimTestClient& c) { c.abort(); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct InputCase {
    const char* name;
    std::function<std::string()> bytes;  // what each connection sends
    std::size_t connections;
    std::size_t kept;     // bytes of it the server must keep: an incomplete frame
    std::size_t maxHeld;  // the most it may hold for them, per connection
    friend void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }
};

class SimulatorInput : public SimulatorLimits, public ::testing::WithParamInterface<InputCase> {};

// Catches a connection that reserves input before its bytes arrive (on accepting it, or for the
// body length that a header declares) or keeps more than one frame's worth.
TEST_P(SimulatorInput, HoldsNoMoreThanArrivedUpToOneFrame) {
    const InputCase& c = GetParam();
    const std::string bytes = c.bytes();
    std::vector<std::unique_ptr<SimTestClient>> clients;
    for (std::size_t i = 0; i < c.connections; ++i) {
        clients.push_back(connect());
        ASSERT_EQ(0, clients.back()->call("mrpGetRPSpeed", "{}").code);
        clients.back()->send(bytes);
    }
    const std::size_t kept = c.kept * c.connections;
    const SimUsage usage = awaitUsage([kept](const SimUsage& u) { return u.inputBytes >= kept; });
    EXPECT_EQ(c.connections, usage.connections);
    EXPECT_GE(usage.inputBytes, kept);
    EXPECT_LE(usage.inputBytes, c.maxHeld * c.connections);
    clients.clear();
    const SimUsage after = awaitRest(0);
    EXPECT_EQ(0u, after.connections);
    EXPECT_EQ(0u, after.inputBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SimulatorInput,
    ::testing::Values(
        InputCase{"IdleAfterCalls",
                  [] { return SimTestClient::frame(frame_header{}, ""); },  // a heartbeat
                  limits::maxConnections, 0, 0},
        InputCase{"PartOfAHeader",
                  [] { return SimTestClient::callFrame(7, "getConfig", "{}").substr(0, 11); },
                  limits::maxConnections, 11, 11},
        InputCase{"HeaderOfTheLargestFrame",
                  [] {
                      return SimTestClient::frame(
                          headerOf(kvz::rpc::max_body_length, 7, "mrpSetRPFileDir"), "\x91");
                  },
                  limits::maxConnections, 21, 21},
        InputCase{"MostOfTheLargestFrame",
                  [] {
                      return SimTestClient::frame(
                          headerOf(kvz::rpc::max_body_length, 7, "mrpSetRPFileDir"),
                          std::string(kvz::rpc::max_body_length - 1, ' '));
                  },
                  2, limits::maxFrameInput - 1, limits::maxFrameInput}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches a large frame whose buffer is kept after it has been answered, so that a connection
// that once sent one frame of 10 MiB goes on holding 10 MiB while idle.
TEST_F(SimulatorLimits, GivesBackTheInputOfALargeFrame) {
    auto client = connect();
    const std::string dir = "/" + std::string(100, 'd');
    const std::string padding(kvz::rpc::max_body_length - 6 - 10 - dir.size(), ' ');
    const std::string large =
        SimTestClient::callFrame(3, "mrpSetRPFileDir", padding + R"({"dir":")" + dir + R"("})");
    ASSERT_EQ(limits::maxFrameInput, large.size());
    client->send(large);
    const auto answer = client->readFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(3u, answer->header.call_id);
    EXPECT_EQ(0u, awaitRest(1).inputBytes);
    EXPECT_EQ(R"({"dir":")" + dir + R"("})", client->call("mrpGetRPFileDir", "{}").text);
}

// Catches connections that together keep a whole large frame each (a flood of them would hold
// gigabytes), or large frames that wait for each other for good: beyond their own input they
// draw on one common allowance, and every frame is answered once the first ones are done.
TEST_F(SimulatorLimits, LargeFramesInProgressShareOneAllowance) {
    constexpr std::size_t senders =
        12;  // twice as many of the largest frames as the allowance holds
    // A function id of no operation: the answer is an error that needs no decoding of the body.
    const std::string frame =
        SimTestClient::frame(headerOf(kvz::rpc::max_body_length, 9, "mrpNoSuchOperation"),
                             std::string(kvz::rpc::max_body_length, ' '));
    const std::size_t first = 6 * 1024 * 1024;
    std::vector<std::unique_ptr<SimTestClient>> clients;
    for (std::size_t i = 0; i < senders; ++i) {
        clients.push_back(connect());
    }
    // Each sender has a thread of its own: a connection not read from blocks its sender. Each
    // sends the start of its frame, and the rest once the test has looked.
    std::promise<void> go;
    const std::shared_future<void> looked = go.get_future().share();
    std::vector<std::string> failures(senders);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < senders; ++i) {
        threads.emplace_back([&, i] {
            try {
                clients[i]->send(frame.substr(0, first));
                looked.wait();
                clients[i]->send(frame.substr(first));
                const auto answer = clients[i]->readFrame();
                const auto result =
                    kvz::rpc::decode_result(answer->body.data(), answer->body.size());
                if (answer->header.call_id != 9 || result.code != 7) {
                    failures[i] = "answered with code " + std::to_string(result.code);
                }
            } catch (const std::exception& e) {
                failures[i] = e.what();
            }
        });
    }
    const std::size_t fitting =
        limits::sharedInputBytes / (limits::maxFrameInput - limits::ownInputBytes);
    const std::size_t bound = limits::sharedInputBytes + senders * limits::ownInputBytes;
    const SimUsage held =
        awaitUsage([fitting, first](const SimUsage& u) { return u.inputBytes >= fitting * first; });
    EXPECT_GE(held.inputBytes, fitting * first);
    for (int look = 0; look < 20; ++look) {
        EXPECT_LE(simulator.usage().inputBytes, bound);
        std::this_thread::sleep_for(10ms);
    }
    go.set_value();
    for (auto& thread : threads) {
        thread.join();
    }
    for (std::size_t i = 0; i < senders; ++i) {
        EXPECT_EQ("", failures[i]) << "sender " << i;
    }
    EXPECT_EQ(0u, awaitRest(senders).inputBytes);
}

// Catches headers alone taking the common allowance: clients that announce the largest frames and
// send a byte or two of them would otherwise hold it all and keep every other large frame waiting
// for as long as they like. Such a frame keeps only its own input; others' large frames are served.
TEST_F(SimulatorLimits, AnnouncedFramesHoldNoShareOfTheAllowance) {
    const std::size_t announcers =
        2 * limits::sharedInputBytes / (limits::maxFrameInput - limits::ownInputBytes) + 2;
    const std::string header =
        SimTestClient::frame(headerOf(kvz::rpc::max_body_length, 8, "mrpSetRPFileDir"), "\x91");
    std::vector<std::unique_ptr<SimTestClient>> clients;
    for (std::size_t i = 0; i < announcers; ++i) {
        clients.push_back(connect());
        clients.back()->send(header);
    }
    // Kept exactly (21 bytes each), then a byte more, which doubles each buffer: each connection
    // has been read from again, the read at which a share would be taken.
    EXPECT_GE(
        awaitUsage([&](const SimUsage& u) { return u.inputBytes >= 21 * announcers; }).inputBytes,
        21 * announcers);
    for (auto& client : clients) {
        client->send(" ");
    }
    EXPECT_GE(
        awaitUsage([&](const SimUsage& u) { return u.inputBytes >= 42 * announcers; }).inputBytes,
        42 * announcers);

    auto other = connect();
    const std::string dir = "/" + std::string(100, 'd');
    const std::string padding(8 * 1024 * 1024, ' ');  // more than the announcers could leave
    other->send(
        SimTestClient::callFrame(3, "mrpSetRPFileDir", padding + R"({"dir":")" + dir + R"("})"));
    const auto answer = other->readFrame();
    ASSERT_TRUE(answer);
    EXPECT_EQ(3u, answer->header.call_id);
    const auto result = kvz::rpc::decode_result(answer->body.data(), answer->body.size());
    EXPECT_EQ(0, result.code) << result.text;
    EXPECT_EQ(R"({"dir":")" + dir + R"("})", result.text);
    EXPECT_EQ(42 * announcers, awaitUsage([&](const SimUsage& u) {
                                   return u.inputBytes <= 42 * announcers;
                               }).inputBytes);
}

// Catches a client that sends calls without reading the answers making the server queue answers
// without bound (a small call can have a large answer): the server stops handling that client's
// calls while its unwritten answers exceed the bound, and answers them all once it reads.
TEST_F(SimulatorLimits, StopsAnsweringAClientThatDoesNotRead) {
    auto client = connect();
    const std::string description(1024, 'd');
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(0, client
                         ->call("mrpAddRPRecord", R"({"plan_id":"plan-001","record_id":"r)" +
                                                      std::to_string(i) + R"(","description":")" +
                                                      description + R"("})")
                         .code);
    }
    const auto listing = client->call("mrpGetRPRecords", "{}");
    ASSERT_EQ(0, listing.code);
    const std::size_t answerSize = listing.text.size() + 32;

    constexpr int calls = 200;  // far more answers than the kernel's socket buffers take
    std::string burst;
    for (int i = 0; i < calls; ++i) {
        burst += SimTestClient::callFrame(1000 + i, "mrpGetRPRecords", "{}");
    }
    client->send(burst);
    const SimUsage held = awaitUsage([](const SimUsage& u) {
        return u.answerBytes > limits::maxUnwrittenAnswerBytes && u.inputBytes > 0;
    });
    EXPECT_GT(held.answerBytes, limits::maxUnwrittenAnswerBytes) << "the client never backed up";
    for (int look = 0; look < 20; ++look) {
        const SimUsage usage = simulator.usage();
        EXPECT_LE(usage.answerBytes, limits::maxUnwrittenAnswerBytes + answerSize);
        EXPECT_LE(usage.inputBytes, 2 * burst.size());
        std::this_thread::sleep_for(10ms);
    }

    for (int i = 0; i < calls; ++i) {
        const auto answer = client->readFrame();
        ASSERT_TRUE(answer);
        ASSERT_EQ(static_cast<std::uint64_t>(1000 + i), answer->header.call_id);
        ASSERT_EQ(listing.text.size() + 7, answer->body.size()) << "answer " << i;
    }
    EXPECT_EQ(0, client->call("mrpGetRPSpeed", "{}").code);
    const SimUsage rest = awaitRest(1);
    EXPECT_EQ(0u, rest.answerBytes);
    EXPECT_EQ(0u, rest.inputBytes);
}

// Catches a flood of connections that keeps an established client from being served, or whose
// connections, input and answers the server still holds after the flood has gone.
TEST_F(SimulatorLimits, ServesAnEstablishedClientThroughAFloodAndRecovers) {
    auto established = connect();
    ASSERT_EQ(0, established->call("mrpSetRPSpeed", R"({"speed":2})").code);
    std::vector<std::unique_ptr<SimTestClient>> flood;
    const std::string partial = SimTestClient::callFrame(1, "getConfig", "{}").substr(0, 15);
    for (std::size_t i = 0; i < 3 * limits::maxConnections; ++i) {
        flood.push_back(connect());
        flood.back()->send(SimTestClient::callFrame(1, "mrpGetPlanList", "{}") + partial);
    }
    awaitUsage([](const SimUsage& u) { return u.connections == limits::maxConnections; });
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(R"({"speed":2})", established->call("mrpGetRPSpeed", "{}").text);
    }
    EXPECT_EQ(limits::maxConnections, simulator.usage().connections);

    flood.clear();
    const SimUsage rest = awaitRest(1);
    EXPECT_EQ(1u, rest.connections);
    EXPECT_EQ(0u, rest.inputBytes);
    EXPECT_EQ(0u, rest.answerBytes);
    EXPECT_EQ(R"({"speed":2})", established->call("mrpGetRPSpeed", "{}").text);
    EXPECT_EQ(0, connect()->call("mrpGetRPSpeed", "{}").code) << "new clients are served again";
}

}  // namespace
