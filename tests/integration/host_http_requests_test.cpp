// The host's HTTP front server on loopback against careless clients on raw sockets: malformed
// framing, failed calls, refusals and their drain, pipelining, connection handling and
// "Expect: 100-continue".
#include <Poco/Exception.h>
#include <Poco/JSON/Parser.h>
#include <Poco/String.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

struct TargetCase {
    const char* name;
    std::string target;
    std::string body;
    int status;
};

void PrintTo(const TargetCase& c, std::ostream* out) {
    *out << c.name;
}

class RequestTarget : public HttpClientsTest, public ::testing::WithParamInterface<TargetCase> {};

// Catches a route served for a path that is not its own as sent (percent-decoded, dot segments
// resolved: a deny rule in front of the host on the path as sent is bypassed that way), and an
// answer body that is not valid UTF-8 JSON in the host's own words: decoded or raw bytes of a
// path or of an exception's text echoed, a byte-order mark passed on raw, a URI library's text.
TEST_P(RequestTarget, IsRoutedAsSentAndAnsweredInValidJson) {
    const TargetCase& c = GetParam();
    startServer();
    RawHttpClient client(port);
    client.send("POST " + c.target + " HTTP/1.1\r\n" + kHost +
                "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    const auto answer = client.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(c.status, answer->status) << answer->body;
    EXPECT_EQ(c.status == 200 ? 1u : 0u, echoes().size());
    // Poco's parser refuses text that is not well-formed UTF-8.
    Poco::JSON::Parser parser;
    EXPECT_NO_THROW(parser.parse(answer->body)) << answer->body;
    for (const char byte : answer->body) {
        EXPECT_TRUE(byte >= 0x20 && byte < 0x7f)
            << "raw byte " << int(byte) << " in " << answer->body;
    }
    EXPECT_EQ(std::string::npos, answer->body.find("URI")) << answer->body;
}

const TargetCase kTargets[] = {
    {"Served", "/echo", "{}", 200},
    {"AbsoluteFormServed", "http://127.0.0.1/echo", "{}", 200},
    {"EncodedQueryServed", "/echo?a=%41%c3%a9", "{}", 200},
    {"EncodedFirstLetter", "/%65cho", "{}", 404},
    {"EncodedLastLetter", "/ech%6f", "{}", 404},
    {"EncodedUpperCase", "/ech%6F", "{}", 404},
    {"EncodedSlash", "/x%2f..%2fecho", "{}", 404},
    {"AbsoluteFormEncoded", "http://127.0.0.1/ech%6f", "{}", 404},
    {"DotSegment", "/./echo", "{}", 404},
    {"DotDotSegment", "/x/../echo", "{}", 404},
    {"NotUtf8", "/\xc0\xae\xff", "{}", 404},
    {"OverlongDot", "/%c0%ae%ff", "{}", 404},
    {"Utf8", "/\xc3\xa9t\xc3\xa9", "{}", 404},
    {"PercentWithoutDigits", "/echo?a=%zz", "{}", 400},
    {"PercentAtTheEnd", "/echo?a=%", "{}", 400},
    {"ByteOrderMarkQuoted", "/quote", "\xef\xbb\xbf{}", 502},
    {"NotUtf8Quoted", "/quote", "\xc0\xae\xff\xfe{}", 502},
    {"ControlBytesQuoted", "/quote", std::string("\x01\x00\x1b[2J\"\\", 8), 502},
};

INSTANTIATE_TEST_SUITE_P(Targets, RequestTarget, ::testing::ValuesIn(kTargets),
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
    // The target has a limit of its own (414), far below the head's (431).
    {"TargetTooLong",
     "GET /" + std::string(HttpServerSettings::kMaxTargetBytes, 't') + " HTTP/1.1\r\n" + kHost +
         "\r\n",
     414},
    {"TargetLongerThanAHead", "GET /" + std::string(66'000, 't') + " HTTP/1.1\r\n" + kHost + "\r\n",
     414},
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

}  // namespace
