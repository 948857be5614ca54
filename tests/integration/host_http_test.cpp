// The host's HTTP front server on loopback, with routes of the test's own in the route registry:
// status mapping, buffering, the body limit, keep-alive, the worker pool and shutdown.
#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "e2e/HttpProbe.h"
#include "host/http/HttpFrontServer.h"
#include "host/http/HttpServerSettings.h"
#include "kvz/Common.h"
#include "kvz/WebApiBasic.h"
#include "rpc/call_failure.h"
#include "support/LogCapture.h"

namespace {

using kvz::test_support::HttpProbe;
using Request = Poco::Net::HTTPServerRequest;
using Response = Poco::Net::HTTPServerResponse;
using Params = kvz::WebApiBasic::RouteParams;

// The limit comes from the server's own settings, so the tests at this size and just above it keep
// testing the edge if the setting changes.
constexpr std::size_t kLimit = kvz::host::HttpServerSettings::kMaxRequestBody;

// Reads until the stream ends, so the result may hold zero bytes and control characters. Both
// sides use it: the echo route on a request body, the tests on a response body.
std::string readAll(std::istream& in) {
    std::ostringstream text;
    Poco::StreamCopier::copyStream(in, text);
    return text.str();
}

class HttpFrontServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Poco objects of this kind count their own references; the AutoPtr takes over the first
        // one, so nothing here deletes the capture.
        capture = new kvz::test_support::LogCapture("test.http");
        routes = std::make_shared<kvz::WebApiBasic>();
        addRoutes();
        // Port 0 lets the system pick a free port, which is why the real number is read back after
        // start(). The routes are registered before this, so no request can meet a half-filled
        // registry.
        server = std::make_unique<kvz::host::HttpFrontServer>(
            routes, kvz::host::Endpoint{"127.0.0.1", 0}, capture->logger());
        server->start();
        port = server->address().port();
    }
    void TearDown() override {
        {
            // Setting the flag under the mutex closes the gap between a handler's check of its
            // condition and its going to sleep; without it the wake-up could be lost and the
            // handler would sit out its 20 seconds.
            std::lock_guard<std::mutex> lock(gateMutex);
            gateOpen = true;
        }
        gateChanged.notify_all();
        // The server goes before the other members on purpose. Left to the destructor, the gate's
        // mutex and condition variable, declared after the server, would be destroyed first while
        // handlers might still use them.
        server.reset();
        capture->detach();
    }

    void addRoutes() {
        routes->apiRegist(
            "/ok", [](Request&, Response& r, const Params&) { r.send() << R"({"ok":true})"; });
        routes->apiRegist("/echo", [this](Request& q, Response& r, const Params&) {
            ++echoCalls;
            r.send() << readAll(q.stream());
        });
        routes->apiRegist("/timeout", [](Request&, Response&, const Params&) {
            throw kvz::rpc::timeout_error();
        });
        routes->apiRegist("/logic", [](Request&, Response&, const Params&) {
            throw std::logic_error("no plan with plan_id \"x\"");
        });
        routes->apiRegist("/poco", [](Request&, Response&, const Params&) {
            throw Poco::NotFoundException("plan 7");
        });
        routes->apiRegist("/halfway", [](Request&, Response& r, const Params&) {
            r.send() << "partial";
            throw std::runtime_error("failed halfway");
        });
        routes->apiRegist("/typed", [](Request&, Response& r, const Params&) {
            r.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_CREATED);
            r.setContentType("text/plain");
            r.send() << "made";
        });
        routes->apiRegist("/params", [](Request& q, Response& r, const Params& params) {
            const auto it = params.find("a");
            r.send() << q.getMethod() << " " << (it == params.end() ? "-" : it->second);
        });
        routes->apiRegist("/peer", [](Request& q, Response& r, const Params&) {
            r.send() << q.clientAddress().toString();
        });
        routes->apiRegist("/gate", [this](Request&, Response& r, const Params&) {
            std::unique_lock<std::mutex> lock(gateMutex);
            ++gateArrived;
            gateChanged.notify_all();
            const bool together = gateChanged.wait_for(lock, std::chrono::seconds(20), [this] {
                return gateOpen ||
                       gateArrived >= kvz::host::HttpFrontServer::defaultWorkerThreads();
            });
            r.send() << (together ? "together" : "alone");
        });
    }

    Poco::AutoPtr<kvz::test_support::LogCapture> capture;
    std::shared_ptr<kvz::WebApiBasic> routes;
    std::unique_ptr<kvz::host::HttpFrontServer> server;
    unsigned short port = 0;
    // Atomic because worker threads raise it while the test thread reads it.
    std::atomic<int> echoCalls{0};
    // Guards gateArrived and gateOpen; the condition variable signals a change to either.
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    int gateArrived = 0;
    bool gateOpen = false;
};

struct StatusCase {
    const char* name;
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* contentType;
    std::string expected;
    friend void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }
};

class HttpStatusMapping : public HttpFrontServerTest,
                          public ::testing::WithParamInterface<StatusCase> {};

// Catches a wrong status for a route outcome, a missing JSON content type, partial handler output
// leaking into an error reply, and exception texts that are not the ones thrown.
TEST_P(HttpStatusMapping, AnswersAsTheHandlerEnded) {
    const StatusCase& c = GetParam();
    HttpProbe probe(port);
    const HttpProbe::Reply reply = probe.request(c.method, c.path, c.body);
    EXPECT_EQ(c.status, reply.status);
    EXPECT_EQ(c.contentType, reply.contentType);
    EXPECT_EQ(c.expected, reply.body);
}

const StatusCase kStatusCases[] = {
    {"Returned", "POST", "/ok", "", 200, "application/json", R"({"ok":true})"},
    {"BodyPassedUnchanged", "POST", "/echo", "not json \x01 at all", 200, "application/json",
     "not json \x01 at all"},
    {"GetReachesHandler", "GET", "/params", "", 200, "application/json", "GET -"},
    {"QueryBecomesParams", "POST", "/params?a=1", "", 200, "application/json", "POST 1"},
    {"NoRoute", "POST", "/mukvz/mrp/nothing", "", 404, "application/json",
     makeJsonDefault(-1, "no route for /mukvz/mrp/nothing")},
    {"Timeout", "POST", "/timeout", "", 504, "application/json",
     makeJsonDefault(-1, "timeout or deferred")},
    {"StdException", "POST", "/logic", "", 502, "application/json",
     makeJsonDefault(-1, "no plan with plan_id \"x\"")},
    {"PocoExceptionDisplayText", "POST", "/poco", "", 502, "application/json",
     makeJsonDefault(-1, "Not found: plan 7")},
    {"PartialOutputDiscarded", "POST", "/halfway", "", 502, "application/json",
     makeJsonDefault(-1, "failed halfway")},
    {"HandlerStatusAndTypeKept", "POST", "/typed", "", 201, "text/plain", "made"},
};

// The case names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Routes, HttpStatusMapping, ::testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a server that closes the connection after each answer instead of keeping it alive.
TEST_F(HttpFrontServerTest, KeepsTheConnectionAlive) {
    HttpProbe probe(port);
    const std::string first = probe.post("/peer", "").body;
    // The request in the middle hits no route, so the test also covers a connection that has just
    // carried an error answer.
    const std::string second = probe.request("GET", "/nothing").body;
    const std::string third = probe.post("/peer", "").body;
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, third);
    EXPECT_NE(std::string::npos, second.find("no route"));
}

// Catches a worker pool smaller than promised: every request parks in the handler until all of
// them are inside at the same time.
TEST_F(HttpFrontServerTest, RunsAPoolOfHandlersAtOnce) {
    const int n = kvz::host::HttpFrontServer::defaultWorkerThreads();
    ASSERT_GE(n, 16);
    std::vector<std::string> answers(static_cast<std::size_t>(n));
    std::vector<std::thread> clients;
    for (int i = 0; i < n; ++i) {
        clients.emplace_back([this, i, &answers] {
            HttpProbe probe(port, 30);
            answers[static_cast<std::size_t>(i)] = probe.post("/gate", "").body;
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    for (const auto& answer : answers) {
        EXPECT_EQ("together", answer);
    }
}

// Catches a body at exactly the limit being refused (an off-by-one in the limit).
TEST_F(HttpFrontServerTest, AcceptsABodyAtTheLimit) {
    HttpProbe probe(port);
    const HttpProbe::Reply reply = probe.post("/echo", std::string(kLimit, 'x'));
    EXPECT_EQ(200, reply.status);
    EXPECT_EQ(kLimit, reply.body.size());
}

struct AnnouncedCase {
    const char* name;
    const char* extraHeaders;
    friend void PrintTo(const AnnouncedCase& c, std::ostream* os) { *os << c.name; }
};

class AnnouncedBodyOverLimit : public HttpFrontServerTest,
                               public ::testing::WithParamInterface<AnnouncedCase> {};

// Catches a body announced over the limit being read (or the client being invited to send it
// with "100 Continue") instead of being refused at once with 413 and a closed connection.
TEST_P(AnnouncedBodyOverLimit, IsRefusedUnread) {
    // A raw socket can send the head and then nothing, so any answer must have been decided from
    // the head alone.
    Poco::Net::StreamSocket socket(Poco::Net::SocketAddress("127.0.0.1", port));
    // If the server waited for the body, the read would time out after 10 seconds with an
    // exception instead of hanging the test.
    socket.setReceiveTimeout(Poco::Timespan(10, 0));
    // The extra headers bring their own line end, so the last "\r\n" forms the blank line that
    // ends the head, with or without them.
    const std::string head =
        "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kLimit + 1) +
        "\r\n" + GetParam().extraHeaders + "\r\n";
    socket.sendBytes(head.data(), static_cast<int>(head.size()));
    std::string answer;
    char chunk[4096];
    // The loop ends normally when receiveBytes returns 0, which means the server has closed the
    // connection.
    for (int n; (n = socket.receiveBytes(chunk, sizeof(chunk))) > 0;) {
        answer.append(chunk, static_cast<std::size_t>(n));
    }
    // Looks at position 0 alone, so a "100 Continue" sent ahead of the refusal fails the test.
    EXPECT_EQ(0u, answer.rfind("HTTP/1.1 413", 0)) << answer;
    EXPECT_NE(std::string::npos, answer.find(makeJsonDefault(-1, "request body over 16 MiB")));
    EXPECT_EQ(0, echoCalls.load());
}

const AnnouncedCase kAnnouncedCases[] = {
    {"ContentLength", ""},
    {"ExpectContinue", "Expect: 100-continue\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Requests, AnnouncedBodyOverLimit, ::testing::ValuesIn(kAnnouncedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a chunked body that is read whole however large it grows, or handed to the route.
TEST_F(HttpFrontServerTest, RefusesAChunkedBodyThatGrowsPastTheLimit) {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(Poco::Timespan(20, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/echo",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.setChunkedTransferEncoding(true);
    std::ostream& out = session.sendRequest(request);
    const std::string block(1024 * 1024, 'y');
    // The <= sends one block more than fits: with a limit of 16 MiB, 17 blocks of 1 MiB. No length
    // is announced, so the server can find the excess only by counting.
    for (std::size_t sent = 0; sent <= kLimit; sent += block.size()) {
        out << block;
    }
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    EXPECT_EQ(Poco::Net::HTTPResponse::HTTP_REQUESTENTITYTOOLARGE, response.getStatus());
    EXPECT_EQ(makeJsonDefault(-1, "request body over 16 MiB"), readAll(in));
    EXPECT_EQ(0, echoCalls.load());
}

// Catches a body without an announced length that loses, repeats or zero-fills bytes while the
// read grows in steps.
TEST_F(HttpFrontServerTest, ReadsAChunkedBodyWhole) {
    Poco::Net::HTTPClientSession session("127.0.0.1", port);
    session.setTimeout(Poco::Timespan(20, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, "/echo",
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    request.setChunkedTransferEncoding(true);
    std::string body;
    // Running numbers make a lost, repeated or zeroed stretch visible, which a single repeated
    // letter would not. The loop stops after "51851,", at 300002 bytes.
    for (int i = 0; body.size() < 300 * 1000; ++i) {
        body += std::to_string(i) + ",";
    }
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    EXPECT_EQ(Poco::Net::HTTPResponse::HTTP_OK, response.getStatus());
    EXPECT_EQ(body, readAll(in));
}

// Catches a shutdown that waits for idle keep-alive connections to time out on their own.
TEST_F(HttpFrontServerTest, StopClosesIdleKeepAliveConnectionsPromptly) {
    HttpProbe probe(port);
    ASSERT_EQ(200, probe.post("/ok", "").status);
    // The probe stays in scope, so its connection is still open and idle while the shutdown is
    // timed.
    const auto before = std::chrono::steady_clock::now();
    server->stopAccepting();
    server->join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
}

}  // namespace
