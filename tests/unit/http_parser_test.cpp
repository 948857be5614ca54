// The host's request parser without sockets: the framing it gives every raw request of the shared
// table, fed whole and one byte at a time, against what Boost.Beast's parser alone makes of the
// same bytes; and what it reads from a head, and the bounds it keeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "host/http/HttpRequestParser.h"
#include "host/http/HttpServerSettings.h"
#include "http/BeastFraming.h"
#include "http/RawRequestCases.h"

namespace {

using kvz::host::HttpRequestParser;
using kvz::host::HttpServerSettings;
using kvz::test_support::beastFraming;
using kvz::test_support::Framing;
using kvz::test_support::RawRequestCase;
using Status = HttpRequestParser::Status;

HttpRequestParser::Limits hostLimits() {
    return {HttpServerSettings::kMaxHeadBytes, HttpServerSettings::kMaxHeadFields,
            HttpServerSettings::kMaxRequestBody, HttpServerSettings::kMaxTargetBytes};
}

// What the host's parser makes of a stream fed in pieces (0: whole), as a connection feeds it.
struct HostFraming {
    Framing framing;
    int refusal = 0;
    std::vector<HttpRequestParser::Head> heads;
    // The most bytes the parser left untaken while it waited for more.
    std::size_t mostPending = 0;
};

// Feeds what is pending until the parser needs more; false once it refused.
bool feedPending(HttpRequestParser& parser, std::string& pending, std::size_t& offset,
                 HostFraming& out) {
    for (;;) {
        const std::size_t used = parser.feed(pending);
        pending.erase(0, used);
        offset += used;
        switch (parser.status()) {
            case Status::head:
                out.heads.push_back(parser.head());
                continue;
            case Status::done:
                out.framing.ends.push_back(offset);
                out.framing.bodies.push_back(parser.body());
                parser.next();
                continue;
            case Status::bad:
                out.framing.rejected = true;
                out.refusal = parser.errorStatus();
                return false;
            case Status::needMore:
                if (used == 0 || pending.empty()) {
                    out.mostPending = std::max(out.mostPending, pending.size());
                    return true;
                }
                continue;
        }
    }
}

HostFraming hostFraming(const std::string& stream, std::size_t piece,
                        const HttpRequestParser::Limits& limits = hostLimits()) {
    HostFraming out;
    HttpRequestParser parser(limits);
    std::string pending;
    std::size_t offset = 0;
    const std::size_t step = piece == 0 ? std::max<std::size_t>(stream.size(), 1) : piece;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        pending.append(stream, at, step);
        if (!feedPending(parser, pending, offset, out)) {
            break;
        }
    }
    return out;
}

class RawRequestFraming : public ::testing::TestWithParam<RawRequestCase> {};

// Catches a request framed differently by the host than by Beast's parser alone (the root of
// request smuggling), a rule of the host's own that frames rather than refuses, and a framing
// that depends on how the bytes were split into reads.
TEST_P(RawRequestFraming, AgreesWithBeastWholeAndByteByByte) {
    const RawRequestCase& c = GetParam();
    const HostFraming whole = hostFraming(c.bytes, 0);
    const HostFraming bytewise = hostFraming(c.bytes, 1);
    const Framing beast = beastFraming(c.bytes, 0);
    const Framing beastBytewise = beastFraming(c.bytes, 1);
    EXPECT_EQ(whole.framing.ends, bytewise.framing.ends);
    EXPECT_EQ(whole.framing.bodies, bytewise.framing.bodies);
    EXPECT_EQ(whole.refusal, bytewise.refusal);
    EXPECT_EQ(beast.ends, beastBytewise.ends);
    EXPECT_EQ(beast.rejected, beastBytewise.rejected);
    if (c.hostRule == nullptr) {
        EXPECT_EQ(beast.ends, whole.framing.ends);
        EXPECT_EQ(beast.bodies, whole.framing.bodies);
        EXPECT_EQ(beast.rejected, whole.framing.rejected);
    } else {
        // Beast frames the request that the host refuses, and the ones before it alike.
        ASSERT_GT(beast.ends.size(), whole.framing.ends.size()) << c.hostRule;
        EXPECT_TRUE(
            std::equal(whole.framing.ends.begin(), whole.framing.ends.end(), beast.ends.begin()));
        EXPECT_TRUE(whole.framing.rejected);
    }
}

// Catches a request served that must be refused, refused with the wrong status, or a valid form
// (extensions, trailers, pipelining, folding, big heads) refused.
TEST_P(RawRequestFraming, ServesOrRefusesAsTheTableSays) {
    const RawRequestCase& c = GetParam();
    const HostFraming host = hostFraming(c.bytes, 0);
    EXPECT_EQ(c.served.size(), host.framing.ends.size());
    EXPECT_EQ(c.refusal, host.refusal);
    EXPECT_EQ(c.refusal != 0, host.framing.rejected);
    EXPECT_LT(host.mostPending, HttpServerSettings::kMaxHeadBytes + 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, RawRequestFraming,
                         ::testing::ValuesIn(kvz::test_support::rawRequestCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct HeadCase {
    const char* name;
    std::string bytes;
    bool keepAlive;
    bool expectContinue;
    HttpRequestParser::Head::Body body;
    std::uint64_t length;
};

void PrintTo(const HeadCase& c, std::ostream* out) {
    *out << c.name;
}

class HeadReading : public ::testing::TestWithParam<HeadCase> {};

using Body = HttpRequestParser::Head::Body;

// Catches a close asked for anywhere in a Connection field missed, keep-alive granted to an
// HTTP/1.0 client that did not ask (or to one that sent a transfer coding), an expectation or a
// body framing misread.
TEST_P(HeadReading, ReadsWhatDecidesTheConnection) {
    const HeadCase& c = GetParam();
    const HostFraming host = hostFraming(c.bytes, 0);
    ASSERT_EQ(1u, host.heads.size());
    const HttpRequestParser::Head& head = host.heads.front();
    EXPECT_EQ(c.keepAlive, head.keepAlive);
    EXPECT_EQ(c.expectContinue, head.expectContinue);
    EXPECT_EQ(c.body, head.body);
    EXPECT_EQ(c.length, head.length);
}

const std::string kHead = "POST /x HTTP/1.1\r\nHost: h\r\n";

const HeadCase kHeads[] = {
    {"Plain", kHead + "\r\n", true, false, Body::none, 0},
    {"Close", kHead + "Connection: close\r\n\r\n", false, false, Body::none, 0},
    {"CloseAnyCase", kHead + "Connection: Keep-Alive, CLOSE\r\n\r\n", false, false, Body::none, 0},
    {"CloseInAnotherField", kHead + "Connection: upgrade\r\nConnection: x, close\r\n\r\n", false,
     false, Body::none, 0},
    {"Http10", "POST /x HTTP/1.0\r\n\r\n", false, false, Body::none, 0},
    {"Http10KeepAlive", "POST /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, false,
     Body::none, 0},
    {"Http10KeepAliveAndClose", "POST /x HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false,
     false, Body::none, 0},
    {"Http10Chunked",
     "POST /x HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     false, false, Body::chunked, 0},
    {"Continue", kHead + "Expect: 100-Continue\r\nContent-Length: 3\r\n\r\nabc", true, true,
     Body::length, 3},
    {"LengthZero", kHead + "Content-Length: 0\r\n\r\n", true, false, Body::none, 0},
};

INSTANTIATE_TEST_SUITE_P(Heads, HeadReading, ::testing::ValuesIn(kHeads),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a folded field value decoded or kept with its line break, and fields lost or reordered.
TEST(HeadFields, AreKeptAsSentWithFoldsJoinedBySpaces) {
    const HostFraming host =
        hostFraming(kHead + "X-Folded: a\r\n \tb\r\nX-Word: =?UTF-8?Q?x?=\r\n\r\n", 1);
    ASSERT_EQ(1u, host.heads.size());
    const auto& fields = host.heads.front().fields;
    ASSERT_EQ(3u, fields.size());
    EXPECT_EQ((std::pair<std::string, std::string>{"X-Folded", "a b"}), fields[1]);
    EXPECT_EQ((std::pair<std::string, std::string>{"X-Word", "=?UTF-8?Q?x?="}), fields[2]);
}

struct LimitCase {
    const char* name;
    std::string bytes;
    int refusal;
};

void PrintTo(const LimitCase& c, std::ostream* out) {
    *out << c.name;
}

class Limits : public ::testing::TestWithParam<LimitCase> {};

constexpr std::size_t kSmallHead = 256;
constexpr std::uint64_t kSmallBody = 1000;
constexpr std::size_t kSmallTarget = 64;

// A request line whose target has `length` bytes.
std::string lineWithTarget(std::size_t length) {
    return "GET /" + std::string(length - 1, 't') + " HTTP/1.1\r\nHost: h\r\n";
}

// Catches a body over the limit noticed only after its bytes were taken, a head, chunk-size line
// or trailer that may grow without bound while the parser waits for its end, a target over its
// own limit taken as a head too large (431, not 414), and limits off by one; in whatever pieces
// the bytes arrive.
TEST_P(Limits, AreKeptInAnyPieces) {
    const HttpRequestParser::Limits limits{kSmallHead, 8, kSmallBody, kSmallTarget};
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
        const HostFraming host = hostFraming(GetParam().bytes, piece, limits);
        EXPECT_EQ(GetParam().refusal, host.refusal) << "pieces of " << piece;
        EXPECT_LE(host.mostPending, kSmallHead + piece) << "pieces of " << piece;
    }
}

const LimitCase kLimits[] = {
    {"HeadAtLimit", kHead + "X: " + std::string(kSmallHead - kHead.size() - 7, 'p') + "\r\n\r\n",
     0},
    {"HeadOverLimit", kHead + "X: " + std::string(kSmallHead - kHead.size() - 6, 'p') + "\r\n\r\n",
     431},
    {"HeadWithoutEnd", kHead + "X: " + std::string(2 * kSmallHead, 'p'), 431},
    {"FieldsAtLimit",
     kHead + std::string("A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\nF: 6\r\nG: 7\r\n\r\n"), 0},
    {"FieldsOverLimit",
     kHead + std::string("A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\nF: 6\r\nG: 7\r\nH: 8\r\n\r\n"),
     431},
    {"LengthAtLimit", kHead + "Content-Length: 1000\r\n\r\n" + std::string(1000, 'b'), 0},
    {"LengthOverLimit", kHead + "Content-Length: 1001\r\n\r\n", 413},
    {"ChunkOverLimit", kHead + "Transfer-Encoding: chunked\r\n\r\n3e9\r\n", 413},
    {"ChunksOverLimit",
     kHead + "Transfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'z') + "\r\n1\r\n",
     413},
    // A quote left open over the chunk-size line's end has Beast read that line again with
    // every piece: it counts the chunk once against the limit all the same (400, not 413).
    {"UnclosedQuoteInExtension", kHead + "Transfer-Encoding: chunked\r\n\r\n3e0;e=\"\r\nab\"\r\n",
     400},
    {"ChunkLineWithoutEnd",
     kHead + "Transfer-Encoding: chunked\r\n\r\n5;" + std::string(2 * kSmallHead, 'e'), 400},
    {"TrailerWithoutEnd",
     kHead + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: " + std::string(2 * kSmallHead, 't'), 400},
    // A whole chunk-size line or trailer is bounded as one that waits for its end: counted from
    // the CRLF before it ("0\r\nX: " and "\r\n\r\n" are 10 bytes, "\r\n5;" and "\r\n" 6).
    {"TrailerAtLimit",
     kHead + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: " + std::string(kSmallHead - 10, 't') +
         "\r\n\r\n",
     0},
    {"TrailerOverLimit",
     kHead + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: " + std::string(kSmallHead - 9, 't') +
         "\r\n\r\n",
     400},
    {"ChunkLineAtLimit",
     kHead + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n5;" + std::string(kSmallHead - 6, 'e') +
         "\r\nhello\r\n0\r\n\r\n",
     0},
    {"ChunkLineOverLimit",
     kHead + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n5;" + std::string(kSmallHead - 5, 'e') +
         "\r\nhello\r\n0\r\n\r\n",
     400},
    {"TargetAtLimit", lineWithTarget(kSmallTarget) + "\r\n", 0},
    {"TargetOverLimit", lineWithTarget(kSmallTarget + 1) + "\r\n", 414},
    {"TargetOverTheHeadLimit", "GET /" + std::string(2 * kSmallHead, 't'), 414},
    {"TargetAtLimitHeadOverLimit",
     lineWithTarget(kSmallTarget) + "X: " + std::string(kSmallHead, 'p') + "\r\n\r\n", 431},
};

INSTANTIATE_TEST_SUITE_P(Bounds, Limits, ::testing::ValuesIn(kLimits),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches memory taken for the body a head announces rather than for the bytes that came.
TEST(Body, GrowsWithTheBytesReceived) {
    HttpRequestParser parser(hostLimits());
    const std::string head = kHead + "Content-Length: 16000000\r\n\r\n";
    EXPECT_EQ(head.size(), parser.feed(head + "{"));
    ASSERT_EQ(Status::head, parser.status());
    EXPECT_EQ(1u, parser.feed("{"));
    EXPECT_EQ(Status::needMore, parser.status());
    EXPECT_EQ(1u, parser.bodyBytes());
    EXPECT_LT(parser.body().capacity(), 4096u);
}

}  // namespace
