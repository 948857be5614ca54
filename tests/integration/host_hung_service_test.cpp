// mukvz-host as a process against an SMA micro service that hangs (a scripted peer that accepts
// and reads and never answers) or answers slowly, driven by crowds of raw-socket HTTP clients:
// every call answered within its bound, health beside them, and a graceful stop.
#include <Poco/String.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "e2e/HostProcess.h"
#include "http/HttpCrowd.h"
#include "http/RawHttpClient.h"
#include "rpc/link_times.h"
#include "support/rpc_test_server.h"

namespace {

using namespace std::chrono_literals;
using kvz::rpc::call_timeout;
using kvz::test_support::HostProcess;
using kvz::test_support::HttpCrowd;
using kvz::test_support::RawHttpClient;
using kvz::test_support::rpc_test_server;
using Outcome = HttpCrowd::Outcome;

// The promise is the call timeout and 1 s; the slack is for a loaded machine, far below the
// 10-20 s (or no answer) of a request left waiting for a worker.
constexpr auto kCallBound = call_timeout + 4s;
// A request no worker takes is answered 503 by the I/O side long before a worker frees up.
constexpr auto kRefusalBound = call_timeout / 2;
// Health's promise is 1 s.
constexpr auto kHealthBound = 3s;

struct CrowdCase {
    const char* name;
    std::size_t callers;
};

void PrintTo(const CrowdCase& c, std::ostream* out) {
    *out << c.name;
}

class HungServiceCrowd : public ::testing::TestWithParam<CrowdCase> {};

// Catches calls that wait for a worker without bound (answered at 10-20 s, or never, behind
// calls that wait on a hung service), a 503 that comes only when a worker frees up or without
// Retry-After, and a health request that waits behind the calls.
TEST_P(HungServiceCrowd, EveryCallIsAnsweredInTimeAndHealthAtOnce) {
    rlimit limit{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    if (limit.rlim_max < GetParam().callers + 256) {
        GTEST_SKIP() << "the descriptor limit " << limit.rlim_max << " leaves no room for "
                     << GetParam().callers << " clients";
    }
    rpc_test_server hung{rpc_test_server::unresponsive()};
    HostProcess host({"--sma", "127.0.0.1:" + std::to_string(hung.port())});
    ASSERT_TRUE(hung.wait_for_accepted(1, 10s));
    const unsigned short port = host.httpPort();

    auto calls = std::async(std::launch::async, [port] {
        return HttpCrowd::run(port, GetParam().callers,
                              HttpCrowd::post("/mukvz/mrp/mrpGetRPSpeed", "{}"), 30s);
    });
    std::this_thread::sleep_for(1s);  // the workers now wait on the service, the queue is full
    const std::vector<Outcome> health =
        HttpCrowd::run(port, 1, HttpCrowd::get("/mukvz/mrp/health"), 10s);
    const std::vector<Outcome> answers = calls.get();

    ASSERT_EQ(1u, health.size());
    EXPECT_TRUE(health[0].status == 200 || health[0].status == 503) << health[0].status;
    EXPECT_LT(health[0].took, kHealthBound);
    std::size_t timedOut = 0;
    std::size_t refused = 0;
    for (const Outcome& answer : answers) {
        EXPECT_TRUE(answer.status == 503 || answer.status == 504) << answer.status;
        EXPECT_LT(answer.took, kCallBound) << answer.status;
        if (answer.status == 504) {
            ++timedOut;
        } else if (answer.status == 503) {
            ++refused;
            EXPECT_TRUE(answer.retryAfter);
            EXPECT_LT(answer.took, kRefusalBound);
        }
    }
    EXPECT_GT(timedOut, 0u);  // the calls that got a worker went out and timed out
    EXPECT_EQ(answers.size(), timedOut + refused);
    EXPECT_TRUE(host.process().running()) << host.transcript();
}

const CrowdCase kCrowds[] = {{"Callers100", 100}, {"Callers1000", 1000}};
INSTANTIATE_TEST_SUITE_P(Crowds, HungServiceCrowd, ::testing::ValuesIn(kCrowds),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a stop that drops a call in flight (the client sees the connection close without an
// answer), one that leaves a new request on an open connection (or one that was arriving at the
// signal) unanswered or keeps the connection open after it, and a stop that does not end with
// exit code 0 in time.
TEST(HungServiceStop, CallInFlightIsAnsweredAndNewRequestsRefused) {
    rpc_test_server slow{rpc_test_server::options{}};
    slow.set_handler(rpc_test_server::echo_after(2s));
    HostProcess host({"--sma", "127.0.0.1:" + std::to_string(slow.port())});
    ASSERT_TRUE(slow.wait_for_accepted(1, 10s));
    RawHttpClient inFlight(host.httpPort());
    RawHttpClient open(host.httpPort());
    open.send(HttpCrowd::get("/mukvz/mrp/health"));
    ASSERT_TRUE(open.next(10s));  // a kept-alive connection, idle at the signal
    RawHttpClient halfway(host.httpPort());
    const std::string request = HttpCrowd::post("/mukvz/mrp/mrpGetRPSpeed", "{}");
    halfway.send(request.substr(0, request.size() - 1));  // its last byte comes after the signal

    inFlight.post("/mukvz/mrp/mrpGetRPSpeed", "{}");
    std::this_thread::sleep_for(500ms);
    const auto signalled = std::chrono::steady_clock::now();
    host.process().signal(SIGTERM);
    std::this_thread::sleep_for(300ms);
    open.post("/mukvz/mrp/mrpGetRPSpeed", "{}");
    halfway.send(request.substr(request.size() - 1));

    for (RawHttpClient* client : {&open, &halfway}) {
        const auto refusal = client->next(10s);
        ASSERT_TRUE(refusal) << host.transcript();
        EXPECT_EQ(503, refusal->status);
        EXPECT_EQ(0, Poco::icompare(refusal->field("Connection"), "close")) << refusal->head;
        EXPECT_FALSE(refusal->field("Retry-After").empty());
        EXPECT_TRUE(client->closes(10s));
    }
    const auto answer = inFlight.next(10s);
    ASSERT_TRUE(answer) << host.transcript();
    EXPECT_EQ(200, answer->status) << answer->body;
    EXPECT_EQ("{}", answer->body);
    const auto status = host.process().waitExit(20s);
    ASSERT_TRUE(status) << host.transcript();
    EXPECT_EQ(0, *status) << host.transcript();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, call_timeout + 2s + 5s);
}

}  // namespace
