// The host's HTTP front server on loopback against careless and hostile clients on raw sockets:
// requests without a body, clients that trickle, stall or idle, bodies announced but not sent,
// malformed framing, pipelining, connection handling, the limits on workers and connections,
// and a second server on the same port.
#include <Poco/AutoPtr.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/HttpProbe.h"
#include "host/HttpFrontServer.h"
#include "host/HttpServerSettings.h"
#include "http/RawHttpClient.h"
#include "kvz/Common.h"
#include "kvz/WebApiBasic.h"
#include "support/LogCapture.h"

namespace {

using namespace std::chrono_literals;
using kvz::host::HttpServerSettings;
using kvz::test_support::RawHttpClient;
using Clock = std::chrono::steady_clock;
using Request = Poco::Net::HTTPServerRequest;
using Response = Poco::Net::HTTPServerResponse;
using Params = kvz::WebApiBasic::RouteParams;

const std::string kHost = "Host: 127.0.0.1\r\n";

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

class HttpClientsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        capture = new kvz::test_support::LogCapture("test.http.clients");
        routes = std::make_shared<kvz::WebApiBasic>();
        addRoutes();
    }
    void TearDown() override {
        openGate();
        server.reset();
        capture->detach();
    }

    void startServer(const HttpServerSettings& settings = HttpServerSettings()) {
        server = std::make_unique<kvz::host::HttpFrontServer>(
            routes, kvz::host::Endpoint{"127.0.0.1", 0}, capture->logger(), settings);
        server->start();
        port = server->address().port();
    }

    void addRoutes() {
        routes->apiRegist("/ok", [](Request&, Response& r, const Params&) { r.send() << "ok"; });
        routes->apiRegist("/echo", [this](Request& q, Response& r, const Params&) {
            std::ostringstream body;
            Poco::StreamCopier::copyStream(q.stream(), body);
            {
                std::lock_guard<std::mutex> lock(echoMutex);
                echoed.push_back(body.str());
            }
            r.send() << body.str();
        });
        routes->apiRegist("/length", [](Request&, Response&, const Params&) {
            throw std::length_error("call of 20971520 bytes over the frame limit of 10485760");
        });
        routes->apiRegist("/timeout", [](Request&, Response&, const Params&) {
            throw std::out_of_range("timeout or deferred");
        });
        routes->apiRegist("/logic", [](Request&, Response&, const Params&) {
            throw std::logic_error("no replay is open");
        });
        routes->apiRegist("/gate", [this](Request&, Response& r, const Params&) {
            std::unique_lock<std::mutex> lock(gateMutex);
            ++gateArrived;
            gateChanged.notify_all();
            gateChanged.wait_for(lock, 20s, [this] { return gateOpen; });
            r.send() << "through";
        });
    }

    bool waitForGate(int arrived) {
        std::unique_lock<std::mutex> lock(gateMutex);
        return gateChanged.wait_for(lock, 10s, [&] { return gateArrived >= arrived; });
    }
    void openGate() {
        {
            std::lock_guard<std::mutex> lock(gateMutex);
            gateOpen = true;
        }
        gateChanged.notify_all();
    }
    std::vector<std::string> echoes() {
        std::lock_guard<std::mutex> lock(echoMutex);
        return echoed;
    }
    std::size_t logLines(const std::string& pattern) const {
        std::size_t count = 0;
        for (const auto& line : capture->lines()) {
            count += std::regex_search(line, std::regex(pattern)) ? 1 : 0;
        }
        return count;
    }
    // A normal client's sequential calls, each bounded by a timeout far above what it needs.
    void expectNormalCallsSucceed(int calls) {
        kvz::test_support::HttpProbe probe(port, 5);
        for (int i = 0; i < calls; ++i) {
            const kvz::test_support::HttpProbe::Reply reply =
                probe.post("/echo", std::to_string(i));
            EXPECT_EQ(200, reply.status);
            EXPECT_EQ(std::to_string(i), reply.body);
        }
    }

    Poco::AutoPtr<kvz::test_support::LogCapture> capture;
    std::shared_ptr<kvz::WebApiBasic> routes;
    std::unique_ptr<kvz::host::HttpFrontServer> server;
    unsigned short port = 0;
    std::mutex echoMutex;
    std::vector<std::string> echoed;
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    int gateArrived = 0;
    bool gateOpen = false;
};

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
    const int count = 2 * kvz::host::HttpFrontServer::workerThreads();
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

struct LengthCase {
    const char* name;
    std::string fields;
    std::string message;
};

void PrintTo(const LengthCase& c, std::ostream* out) {
    *out << c.name;
}

class MalformedLength : public HttpClientsTest, public ::testing::WithParamInterface<LengthCase> {};

// Catches a Content-Length that is not a length being taken (or the connection just dropped)
// instead of being answered 400 with a JSON reason, logged once, and the connection closed.
TEST_P(MalformedLength, IsAnswered400AndLoggedOnce) {
    startServer();
    RawHttpClient client(port);
    client.send("POST /echo HTTP/1.1\r\n" + kHost + GetParam().fields + "\r\n{}");
    const auto answer = client.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(400, answer->status);
    EXPECT_EQ("application/json", answer->field("Content-Type"));
    EXPECT_EQ(makeJsonDefault(-1, GetParam().message), answer->body);
    EXPECT_EQ(1u, logLines("refused with 400"));
    EXPECT_TRUE(client.closes());
    EXPECT_TRUE(echoes().empty());
}

const std::string kBadLength = "malformed request head: bad Content-Length";

const LengthCase kLengths[] = {
    {"Negative", "Content-Length: -2\r\n", kBadLength},
    {"NotANumber", "Content-Length: two\r\n", kBadLength},
    {"Over64Bits", "Content-Length: 36893488147419103232\r\n", kBadLength},
    {"Empty", "Content-Length:\r\n", kBadLength},
    {"TwoThatDiffer", "Content-Length: 2\r\nContent-Length: 3\r\n", kBadLength},
};

INSTANTIATE_TEST_SUITE_P(Values, MalformedLength, ::testing::ValuesIn(kLengths),
                         [](const auto& info) { return std::string(info.param.name); });

struct KeptCase {
    const char* name;
    const char* path;
    int status;
    std::string body;
};

void PrintTo(const KeptCase& c, std::ostream* out) {
    *out << c.name;
}

class FailedCall : public HttpClientsTest, public ::testing::WithParamInterface<KeptCase> {};

// Catches a call too long for the RPC link answered like any other failure (502) rather than
// 413, and a failed call that costs the client its connection.
TEST_P(FailedCall, IsAnsweredAndTheConnectionGoesOn) {
    const KeptCase& c = GetParam();
    startServer();
    RawHttpClient client(port);
    client.post(c.path, "{}");
    client.post("/ok");
    const auto failed = client.next();
    const auto after = client.next();
    ASSERT_TRUE(failed);
    EXPECT_EQ(c.status, failed->status);
    EXPECT_EQ(c.body, failed->body);
    EXPECT_EQ("", failed->field("Connection"));
    ASSERT_TRUE(after);
    EXPECT_EQ("ok", after->body);
}

const KeptCase kKept[] = {
    {"CallTooLong", "/length", 413,
     makeJsonDefault(-1, "call of 20971520 bytes over the frame limit of 10485760")},
    {"Timeout", "/timeout", 504, makeJsonDefault(-1, "timeout or deferred")},
    {"ServiceError", "/logic", 502, makeJsonDefault(-1, "no replay is open")},
    {"NoRoute", "/nothing", 404, makeJsonDefault(-1, "no route for /nothing")},
};

INSTANTIATE_TEST_SUITE_P(Outcomes, FailedCall, ::testing::ValuesIn(kKept),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    std::string bytes;
    int status;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class Refusal : public HttpClientsTest, public ::testing::WithParamInterface<RefusalCase> {};

// Catches framing the server cannot follow being answered with the wrong status, passed to a
// route, or followed by more requests on a connection whose next request start is unknown.
TEST_P(Refusal, IsAnsweredAndTheConnectionClosed) {
    startServer();
    RawHttpClient client(port);
    client.send(GetParam().bytes);
    const auto answer = client.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(GetParam().status, answer->status);
    EXPECT_EQ("close", Poco::toLower(answer->field("Connection")));
    EXPECT_NE(std::string::npos, answer->body.find("\"code\":-1"));
    EXPECT_TRUE(client.closes());
    EXPECT_FALSE(client.wasReset());
    EXPECT_TRUE(echoes().empty());
}

const RefusalCase kRefusals[] = {
    {"HeadTooLarge",
     "POST /echo HTTP/1.1\r\n" + kHost + "X-Pad: " + std::string(70 * 1024, 'p') + "\r\n\r\n", 431},
    {"BadChunkSize", "POST /echo HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
     400},
    {"ChunksOverTheLimit",
     "POST /echo HTTP/1.1\r\n" + kHost + "Transfer-Encoding: chunked\r\n\r\n1000001\r\n", 413},
    // The body's end is unknown unless chunked comes last.
    {"OtherCoding", "POST /echo HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip\r\n\r\n", 400},
    {"CodingBeforeChunked",
     "POST /echo HTTP/1.1\r\n" + kHost + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
    {"LengthAndChunked",
     "POST /echo HTTP/1.1\r\n" + kHost +
         "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     400},
    {"OtherVersion", "POST /echo HTTP/3.0\r\n" + kHost + "\r\n", 400},
    {"Garbage", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400},
};

INSTANTIATE_TEST_SUITE_P(Requests, Refusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a refused body whose connection is closed with the client's bytes unread, which
// resets the connection and can cost the client the 413 it was sent.
TEST_F(HttpClientsTest, RefusedBodyIsDrainedSoTheAnswerArrives) {
    startServer();
    RawHttpClient client(port);
    client.send("POST /echo HTTP/1.1\r\n" + kHost + "Content-Length: " +
                std::to_string(HttpServerSettings::kMaxRequestBody + 1) + "\r\n\r\n");
    const std::string block(256 * 1024, 'x');
    for (int i = 0; i < 16; ++i) {
        client.send(block);
    }
    const auto answer = client.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(413, answer->status);
    EXPECT_EQ(makeJsonDefault(-1, "request body over 16 MiB"), answer->body);
    EXPECT_TRUE(client.closes());
    EXPECT_FALSE(client.wasReset());
}

// Catches pipelined requests answered out of order, merged, or lost when several arrive in one
// read, with both kinds of body framing.
TEST_F(HttpClientsTest, AnswersPipelinedRequestsInOrder) {
    startServer();
    RawHttpClient client(port);
    client.send("POST /echo HTTP/1.1\r\n" + kHost + "Content-Length: 5\r\n\r\nfirst" +
                "\r\nPOST /echo HTTP/1.1\r\n" + kHost +
                "Transfer-Encoding: chunked\r\n\r\n3\r\nsec\r\n3\r\nond\r\n0\r\n\r\n" +
                "POST /echo HTTP/1.1\r\n" + kHost + "\r\n" + "POST /echo HTTP/1.1\r\n" + kHost +
                "Content-Length: 5\r\n\r\nthird");
    for (const std::string expected : {"first", "second", "", "third"}) {
        const auto answer = client.next();
        ASSERT_TRUE(answer) << expected;
        EXPECT_EQ(expected, answer->body);
    }
    EXPECT_EQ((std::vector<std::string>{"first", "second", "", "third"}), echoes());
}

// Catches a connection that goes on with a request twice when its next requests arrive in many
// small reads while a worker answers the one before (a second answer for it, taken as the
// answer to the request after, so that answers come out of order or are lost).
TEST_F(HttpClientsTest, AnswersPipelinedRequestsInOrderWhenTheyArriveInPieces) {
    startServer();
    RawHttpClient client(port);
    constexpr int kRequests = 4000;
    std::string stream;
    for (int i = 0; i < kRequests; ++i) {
        const std::string body = std::to_string(i);
        stream += "POST /echo HTTP/1.1\r\n" + kHost +
                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    std::thread sender([&] {
        // Pieces of 1 to 23 bytes, each its own write, so the server reads a request in several.
        std::size_t at = 0;
        for (std::size_t piece = 1; at < stream.size(); piece = piece % 23 + 1) {
            const std::size_t size = std::min(piece, stream.size() - at);
            try {
                client.send(stream.substr(at, size));
            } catch (const Poco::Exception&) {
                return;
            }
            at += size;
        }
    });
    int answered = 0;
    for (; answered < kRequests; ++answered) {
        const auto answer = client.next();
        if (!answer || answer->body != std::to_string(answered)) {
            ADD_FAILURE() << "answer " << answered << ": "
                          << (answer ? "\"" + answer->body + "\"" : std::string("none"));
            break;
        }
    }
    if (answered < kRequests) {
        client.shutdown();  // ends the sender's writes, should the server have stopped reading
    }
    sender.join();
    EXPECT_EQ(kRequests, answered);
}

struct ConnectionCase {
    const char* name;
    std::string request;
    const char* statusLine;
    bool staysOpen;
};

void PrintTo(const ConnectionCase& c, std::ostream* out) {
    *out << c.name;
}

class ConnectionHandling : public HttpClientsTest,
                           public ::testing::WithParamInterface<ConnectionCase> {};

// Catches "Connection: close" or HTTP/1.0 not honoured (the connection kept, or the answer not
// saying it closes), and an HTTP/1.0 client that asked to keep the connection losing it.
TEST_P(ConnectionHandling, HonoursWhatTheClientAskedFor) {
    const ConnectionCase& c = GetParam();
    startServer();
    RawHttpClient client(port);
    client.send(c.request);
    const auto answer = client.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(0u, answer->head.rfind(c.statusLine, 0)) << answer->head;
    EXPECT_EQ("ok", answer->body);
    if (c.staysOpen) {
        client.send(c.request);
        ASSERT_TRUE(client.next());
    } else {
        EXPECT_EQ("close", Poco::toLower(answer->field("Connection")));
        EXPECT_TRUE(client.closes());
    }
}

const ConnectionCase kConnections[] = {
    {"Close", "POST /ok HTTP/1.1\r\n" + kHost + "Connection: close\r\n\r\n", "HTTP/1.1 200", false},
    {"Http10", "POST /ok HTTP/1.0\r\n\r\n", "HTTP/1.0 200", false},
    {"Http10KeepAlive", "POST /ok HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200",
     true},
    {"Http11", "POST /ok HTTP/1.1\r\n" + kHost + "\r\n", "HTTP/1.1 200", true},
};

INSTANTIATE_TEST_SUITE_P(Requests, ConnectionHandling, ::testing::ValuesIn(kConnections),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a client that asks before sending its body never being told to go on.
TEST_F(HttpClientsTest, InvitesTheBodyWhenAskedToContinue) {
    startServer();
    RawHttpClient client(port);
    client.send("POST /echo HTTP/1.1\r\n" + kHost +
                "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    const auto invitation = client.next();
    ASSERT_TRUE(invitation);
    EXPECT_EQ(100, invitation->status);
    client.send("hello");
    const auto answer = client.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ("hello", answer->body);
}

// Catches requests queued without bound while every worker is taken, instead of being answered
// 503 at once; and a queued request lost once a worker is free again.
TEST_F(HttpClientsTest, AnswersBusyWhenEveryWorkerIsTakenAndTheQueueFull) {
    HttpServerSettings settings;
    settings.workers = 1;
    settings.workerQueueBound = 1;
    settings.workerSpin = std::chrono::microseconds(0);
    startServer(settings);
    RawHttpClient first(port);
    first.post("/gate");
    ASSERT_TRUE(waitForGate(1));
    std::vector<std::unique_ptr<RawHttpClient>> others;
    for (int i = 0; i < 5; ++i) {
        others.push_back(std::make_unique<RawHttpClient>(port));
        others.back()->post("/ok");
    }
    int busy = 0;
    for (auto& client : others) {
        const auto answer = client->next(2s);
        if (answer) {
            EXPECT_EQ(503, answer->status);
            ++busy;
        }
    }
    EXPECT_EQ(4, busy);
    openGate();
    const auto through = first.next();
    ASSERT_TRUE(through);
    EXPECT_EQ("through", through->body);
    int late = 0;
    for (auto& client : others) {
        const auto answer = client->next(100ms);
        late += answer && answer->status == 200 ? 1 : 0;
    }
    EXPECT_EQ(1, late);
}

// Catches a handler that runs on (and so blocks) the thread that serves other connections.
TEST_F(HttpClientsTest, ABlockedHandlerHoldsUpNoOtherConnection) {
    HttpServerSettings settings;
    settings.ioThreads = 1;
    settings.workers = 2;
    startServer(settings);
    RawHttpClient blocked(port);
    blocked.post("/gate");
    ASSERT_TRUE(waitForGate(1));
    expectNormalCallsSucceed(5);
    openGate();
    ASSERT_TRUE(blocked.next());
}

// Catches a connection limit that is not kept, refuses without a word, or stays closed after
// connections have gone; and a connection given up at the limit while its request is with a
// worker.
TEST_F(HttpClientsTest, RefusesConnectionsOverTheLimitWhileEveryOneIsBusy) {
    HttpServerSettings settings;
    settings.maxConnections = 4;
    startServer(settings);
    std::vector<std::unique_ptr<RawHttpClient>> open;
    for (int i = 0; i < 4; ++i) {
        open.push_back(std::make_unique<RawHttpClient>(port));
        open.back()->post("/gate");
    }
    ASSERT_TRUE(waitForGate(4));
    RawHttpClient refused(port);
    const auto answer = refused.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(503, answer->status);
    EXPECT_EQ(makeJsonDefault(-1, "too many connections"), answer->body);
    EXPECT_TRUE(refused.closes());
    openGate();
    for (auto& client : open) {
        const auto through = client->next();
        ASSERT_TRUE(through);
        EXPECT_EQ("through", through->body);
    }
    bool served = false;
    for (const Clock::time_point until = Clock::now() + 10s; !served && Clock::now() < until;) {
        RawHttpClient again(port);
        again.post("/ok");
        const auto reply = again.next();
        served = reply && reply->status == 200;
    }
    EXPECT_TRUE(served);
}

struct HeldSlotCase {
    const char* name;
    // What each of the connections that fill every slot sends before it goes silent.
    std::string bytes;
    // The status the one given up for the new client gets (0: closed without an answer).
    int status;
};

void PrintTo(const HeldSlotCase& c, std::ostream* out) {
    *out << c.name;
}

class HeldSlots : public HttpClientsTest, public ::testing::WithParamInterface<HeldSlotCase> {};

// Catches connections that hold their slots without progress keeping a new client out at the
// connection limit, the wrong one of them given up (not the one silent longest), and one given up
// without a word when it had begun a request.
TEST_P(HeldSlots, MakeRoomForANewClient) {
    HttpServerSettings settings;
    settings.maxConnections = 4;
    startServer(settings);
    std::vector<std::unique_ptr<RawHttpClient>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawHttpClient>(port));
        held.back()->send(GetParam().bytes);
        // Each one is answered or taken in well before the next (a kept-alive connection counts
        // as idle from the I/O thread's next sweep on), so the first is the one silent longest.
        if (GetParam().bytes.find("Expect") != std::string::npos ||
            GetParam().bytes.find("/ok") != std::string::npos) {
            ASSERT_TRUE(held.back()->next());
        }
        std::this_thread::sleep_for(200ms);
    }
    expectNormalCallsSucceed(3);
    if (GetParam().status != 0) {
        const auto answer = held.front()->next();
        ASSERT_TRUE(answer);
        EXPECT_EQ(GetParam().status, answer->status);
        EXPECT_EQ(std::to_string(HttpServerSettings::kRetryAfter.count()),
                  answer->field("Retry-After"));
    }
    EXPECT_TRUE(held.front()->closes());
    for (std::size_t i = 1; i < held.size(); ++i) {
        EXPECT_FALSE(held[i]->closes(100ms)) << "connection " << i;
    }
}

const HeldSlotCase kHeldSlots[] = {
    {"ContinuedHeadsWithoutBody",
     "POST /echo HTTP/1.1\r\n" + kHost + "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n", 503},
    {"UnfinishedHeads", "POST /echo HTTP/1.1\r\n" + kHost + "X-Unfinished: ", 503},
    {"IdleKeepAlive", "POST /ok HTTP/1.1\r\n" + kHost + "\r\n", 0},
};

INSTANTIATE_TEST_SUITE_P(Clients, HeldSlots, ::testing::ValuesIn(kHeldSlots),
                         [](const auto& info) { return std::string(info.param.name); });

struct BudgetCase {
    const char* name;
    // After how long without a byte a body may be given up for another's.
    std::chrono::milliseconds stalledBody;
    // Whether the stalled body is given up for the new one (else the new one is refused).
    bool stalledGivenUp;
};

void PrintTo(const BudgetCase& c, std::ostream* out) {
    *out << c.name;
}

class BodyBudget : public HttpClientsTest, public ::testing::WithParamInterface<BudgetCase> {};

// Catches bodies that together may take any amount of memory, a body beyond the budget refused
// without Retry-After or left open, a stalled body kept while a live one is refused (or a live one
// given up for another), and a small call refused while large bodies fill the budget.
TEST_P(BodyBudget, RefusesOrGivesUpTheStalledBodyFirst) {
    const BudgetCase& c = GetParam();
    HttpServerSettings settings;
    settings.bodyBudget = 1024 * 1024;
    settings.stalledBody = c.stalledBody;
    startServer(settings);
    const std::string large(900 * 1024, 'l');
    const auto head = [&](std::size_t length) {
        return "POST /echo HTTP/1.1\r\n" + kHost + "Content-Length: " + std::to_string(length) +
               "\r\n\r\n";
    };
    RawHttpClient stalled(port);
    stalled.send(head(large.size() + 1) + large);
    // Long enough for the short stall time to pass, far from the long one.
    std::this_thread::sleep_for(500ms);
    expectNormalCallsSucceed(1);
    RawHttpClient next(port);
    next.send(head(large.size()) + large);
    const auto answer = next.next();
    ASSERT_TRUE(answer);
    RawHttpClient& refused = c.stalledGivenUp ? stalled : next;
    if (c.stalledGivenUp) {
        EXPECT_EQ(200, answer->status);
        EXPECT_EQ(large.size(), answer->body.size());
        const auto given = stalled.next();
        ASSERT_TRUE(given);
        EXPECT_EQ(503, given->status);
        EXPECT_EQ("2", given->field("Retry-After"));
    } else {
        EXPECT_EQ(503, answer->status);
        EXPECT_EQ("2", answer->field("Retry-After"));
        stalled.send("x");
        const auto through = stalled.next();
        ASSERT_TRUE(through);
        EXPECT_EQ(large.size() + 1, through->body.size());
    }
    EXPECT_TRUE(refused.closes());
    expectNormalCallsSucceed(1);
}

const BudgetCase kBudgets[] = {
    {"StalledBodyGivesWay", 200ms, true},
    {"LiveBodyKeepsItsPlace", 60s, false},
};

INSTANTIATE_TEST_SUITE_P(Bodies, BodyBudget, ::testing::ValuesIn(kBudgets),
                         [](const auto& info) { return std::string(info.param.name); });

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

// Catches a listening socket that shares its port, so a second server also starts and the
// requests are split between the two.
TEST_F(HttpClientsTest, ASecondServerOnThePortFailsToStart) {
    startServer();
    try {
        kvz::host::HttpFrontServer second(routes, kvz::host::Endpoint{"127.0.0.1", port},
                                          capture->logger());
        ADD_FAILURE() << "a second server bound port " << port;
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("address already in use"))
            << e.what();
    }
    expectNormalCallsSucceed(1);
}

struct ListenCase {
    const char* name;
    const char* address;
    bool warned;
};

void PrintTo(const ListenCase& c, std::ostream* out) {
    *out << c.name;
}

class ListenAddress : public HttpClientsTest, public ::testing::WithParamInterface<ListenCase> {};

// Catches a server that listens on every interface, or another one reachable from the network,
// without a word, or that warns about a loopback address only this machine can reach.
TEST_P(ListenAddress, WarnsWhenReachableFromTheNetwork) {
    const ListenCase& c = GetParam();
    kvz::host::HttpFrontServer listening(routes, kvz::host::Endpoint{c.address, 0},
                                         capture->logger());
    EXPECT_EQ(c.warned ? 1u : 0u, logLines("reachable from the network"));
    if (c.warned) {
        const std::string port = std::to_string(listening.address().port());
        EXPECT_EQ(1u, logLines(std::string("^Warning http: listening on ") + c.address + ":" +
                               port + ", which is reachable from the network"));
    }
}

const ListenCase kListens[] = {
    {"Loopback", "127.0.0.1", false},
    {"OtherLoopback", "127.0.0.2", false},
    {"EveryInterface", "0.0.0.0", true},
};

INSTANTIATE_TEST_SUITE_P(Addresses, ListenAddress, ::testing::ValuesIn(kListens),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
