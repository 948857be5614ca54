// The host's HTTP front server on loopback against slow and silent clients on raw sockets:
// requests without a body, clients that trickle, stall or idle, bodies announced but not sent,
// and heads or bodies below the minimum rate.
#include <Poco/Exception.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpClientsFixture.h"
#include "http/RawHttpClient.h"
#include "kvz/Common.h"

namespace {

using namespace std::chrono_literals;
using kvz::host::HttpServerSettings;
using kvz::test_support::HttpClientsTest;
using kvz::test_support::kHost;
using kvz::test_support::RawHttpClient;
using Clock = std::chrono::steady_clock;
using Request = Poco::Net::HTTPServerRequest;
using Response = Poco::Net::HTTPServerResponse;
using Params = kvz::WebApiBasic::RouteParams;

// Deadlines short enough for a test to see them pass.
HttpServerSettings quickSettings() {
    HttpServerSettings settings;
    settings.requestDeadline = 1000ms;
    settings.idleTimeout = 500ms;
    settings.answerDeadline = 1000ms;
    settings.refusalDrain = 500ms;
    settings.deadlineSweep = 50ms;
    return settings;
}

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    std::size_t resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

struct BodylessCase {
    const char* name;
    std::string request;
    bool staysOpen;
};

void PrintTo(const BodylessCase& c, std::ostream* out) {
    *out << c.name;
}

class PostWithoutBody : public HttpClientsTest,
                        public ::testing::WithParamInterface<BodylessCase> {};

// Catches a POST without Content-Length or chunked encoding being left waiting for a body that
// never comes, instead of being answered at once with the operation given an empty text.
TEST_P(PostWithoutBody, IsAnsweredAtOnceWithAnEmptyBody) {
    startServer();
    RawHttpClient client(port);
    client.send(GetParam().request);
    const auto answer = client.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(200, answer->status);
    EXPECT_EQ("", answer->body);
    EXPECT_EQ(std::vector<std::string>{""}, echoes());
    if (GetParam().staysOpen) {
        client.post("/ok");
        const auto second = client.next();
        ASSERT_TRUE(second);
        EXPECT_EQ("ok", second->body);
    } else {
        EXPECT_TRUE(client.closes());
    }
}

const BodylessCase kBodyless[] = {
    {"Http11", "POST /echo HTTP/1.1\r\n" + kHost + "\r\n", true},
    {"Http11WithType", "POST /echo HTTP/1.1\r\n" + kHost + "Content-Type: application/json\r\n\r\n",
     true},
    {"Http10", "POST /echo HTTP/1.0\r\n\r\n", false},
    {"LengthZero", "POST /echo HTTP/1.1\r\n" + kHost + "Content-Length: 0\r\n\r\n", true},
};

INSTANTIATE_TEST_SUITE_P(Requests, PostWithoutBody, ::testing::ValuesIn(kBodyless),
                         [](const auto& info) { return std::string(info.param.name); });

struct CrowdCase {
    const char* name;
    // What each of the crowd's connections sends before it goes silent.
    std::string bytes;
    bool answered;
};

void PrintTo(const CrowdCase& c, std::ostream* out) {
    *out << c.name;
}

class SilentCrowd : public HttpClientsTest, public ::testing::WithParamInterface<CrowdCase> {};

// Catches a server in which connections that stall halfway through a request, or idle between
// requests, each hold a thread, so that twice as many of them as there are workers keep a
// normal client out.
TEST_P(SilentCrowd, DoesNotKeepANormalClientOut) {
    startServer();
    const int count = 2 * kvz::host::HttpFrontServer::defaultWorkerThreads();
    std::vector<std::unique_ptr<RawHttpClient>> crowd;
    for (int i = 0; i < count; ++i) {
        crowd.push_back(std::make_unique<RawHttpClient>(port));
        crowd.back()->send(GetParam().bytes);
    }
    if (GetParam().answered) {
        for (auto& client : crowd) {
            ASSERT_TRUE(client->next());
        }
    }
    expectNormalCallsSucceed(20);
}

const CrowdCase kCrowds[] = {
    {"StalledHeads", "POST /echo HTTP/1.1\r\n" + kHost + "Content-Le", false},
    {"StalledBodies", "POST /echo HTTP/1.1\r\n" + kHost + "Content-Length: 100\r\n\r\n{\"a\"",
     false},
    {"IdleKeepAlive", "POST /ok HTTP/1.1\r\n" + kHost + "Content-Length: 0\r\n\r\n", true},
};

INSTANTIATE_TEST_SUITE_P(Clients, SilentCrowd, ::testing::ValuesIn(kCrowds),
                         [](const auto& info) { return std::string(info.param.name); });

struct DeadlineCase {
    const char* name;
    std::string bytes;
    // A byte of the rest every 100 ms (a client that trickles), or nothing more.
    std::string trickle;
    int status;  // 0: closed without an answer
    std::chrono::milliseconds deadline;
};

void PrintTo(const DeadlineCase& c, std::ostream* out) {
    *out << c.name;
}

class Deadline : public HttpClientsTest, public ::testing::WithParamInterface<DeadlineCase> {};

// Catches a request that may take as long as its client likes as long as each byte comes
// within a read timeout, a head or body that stalls forever, and kept-alive or fresh connections
// that are never closed; also a deadline that strikes far too early.
TEST_P(Deadline, EndsTheConnectionInTime) {
    const DeadlineCase& c = GetParam();
    startServer(quickSettings());
    RawHttpClient client(port);
    const Clock::time_point started = Clock::now();
    client.send(c.bytes);
    std::atomic<bool> stop{false};
    std::thread trickler([&] {
        for (const char byte : c.trickle) {
            for (int i = 0; i < 10 && !stop; ++i) {
                std::this_thread::sleep_for(10ms);
            }
            if (stop) {
                return;
            }
            try {
                client.send(std::string(1, byte));
            } catch (const Poco::Exception&) {
                return;
            }
        }
    });
    if (c.status != 0) {
        const auto answer = client.next();
        stop = true;
        trickler.join();
        ASSERT_TRUE(answer);
        EXPECT_EQ(c.status, answer->status);
        EXPECT_EQ(makeJsonDefault(-1, "request not complete within 1000 ms"), answer->body);
    }
    EXPECT_TRUE(client.closes());
    stop = true;
    if (trickler.joinable()) {
        trickler.join();
    }
    const auto took = Clock::now() - started;
    EXPECT_GE(took, c.deadline / 2);
    EXPECT_LT(took, c.deadline + 10s);
}

const DeadlineCase kDeadlines[] = {
    {"StalledHead", "POST /echo HTTP/1.1\r\n" + kHost, "", 408, 1000ms},
    {"TricklingHead", "POST /echo HTTP/1.1\r\n", std::string(200, 'X'), 408, 1000ms},
    {"StalledBody", "POST /echo HTTP/1.1\r\n" + kHost + "Content-Length: 10\r\n\r\nabc", "", 408,
     1000ms},
    {"TricklingBody", "POST /echo HTTP/1.1\r\n" + kHost + "Content-Length: 500\r\n\r\n",
     std::string(200, 'b'), 408, 1000ms},
    {"IdleAfterAnAnswer", "POST /ok HTTP/1.1\r\n" + kHost + "\r\n", "", 0, 500ms},
    {"SilentFromTheStart", "", "", 0, 500ms},
};

INSTANTIATE_TEST_SUITE_P(Clients, Deadline, ::testing::ValuesIn(kDeadlines),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches memory taken for the body a head announces rather than for the bytes that came: 64
// connections announcing 16 MiB each and sending one byte must not cost the server a gigabyte.
TEST_F(HttpClientsTest, MemoryFollowsTheBytesReceivedNotTheBytesAnnounced) {
    startServer();
    expectNormalCallsSucceed(1);
    const std::size_t before = residentBytes();
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<RawHttpClient>(port));
        clients.back()->send("POST /echo HTTP/1.1\r\n" + kHost + "Content-Length: " +
                             std::to_string(HttpServerSettings::kMaxRequestBody) + "\r\n\r\n{");
    }
    // Time for the server to take the heads in; the server keeps answering meanwhile.
    std::this_thread::sleep_for(300ms);
    expectNormalCallsSucceed(1);
    const std::size_t after = residentBytes();
    EXPECT_LT(after, before + 32u * 1024u * 1024u)
        << "resident memory grew from " << before << " to " << after;
    EXPECT_EQ(2u, echoes().size());
}

struct SlowCase {
    const char* name;
    std::string bytes;
};

void PrintTo(const SlowCase& c, std::ostream* out) {
    *out << c.name;
}

class SlowRequest : public HttpClientsTest, public ::testing::WithParamInterface<SlowCase> {};

// Catches a head or a body that trickles below the minimum rate being kept until the request
// deadline, and one given up before its grace has passed.
TEST_P(SlowRequest, IsGivenUpAfterItsGrace) {
    HttpServerSettings settings;
    settings.headGrace = 500ms;
    settings.bodyGrace = 500ms;
    settings.deadlineSweep = 50ms;
    startServer(settings);
    RawHttpClient client(port);
    const Clock::time_point started = Clock::now();
    client.send(GetParam().bytes);
    auto answer = client.next(20s);
    if (answer && answer->status == 100) {
        answer = client.next(20s);
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(408, answer->status);
    EXPECT_EQ(makeJsonDefault(-1, "request slower than 500 bytes/s"), answer->body);
    EXPECT_TRUE(client.closes());
    EXPECT_GE(Clock::now() - started, 500ms);
    EXPECT_LT(Clock::now() - started, HttpServerSettings::kRequestDeadline);
}

const SlowCase kSlow[] = {
    {"StalledHead", "POST /echo HTTP/1.1\r\n" + kHost},
    {"StalledBodyAfterContinue",
     "POST /echo HTTP/1.1\r\n" + kHost + "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Clients, SlowRequest, ::testing::ValuesIn(kSlow),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
