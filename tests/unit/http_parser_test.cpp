// The HTTP server's pure parsers, without sockets: finding and reading a request head and
// framing its body, and decoding a chunked body in whatever pieces it arrives.
#include <Poco/Net/HTTPRequest.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "host/ChunkedDecoder.h"
#include "host/HttpHeadParser.h"

namespace {

using kvz::host::ChunkedDecoder;
using kvz::host::HttpHeadParser;
using Kind = HttpHeadParser::BodyFraming::Kind;
using Status = HttpHeadParser::Status;

constexpr std::size_t kMaxHead = 1024;
constexpr std::uint64_t kMaxBody = 1000;

struct HeadCase {
    const char* name;
    std::string bytes;
    Status status;
    int errorStatus;  // bad only
    Kind kind;        // complete only
    std::uint64_t length;
    std::string error;  // bad only; empty: not checked
};

void PrintTo(const HeadCase& c, std::ostream* out) {
    *out << c.name;
}

class HeadParsing : public ::testing::TestWithParam<HeadCase> {};

// Catches a head taken as complete before its blank line, body framing read from the wrong
// field, a lenient Content-Length (sign, spaces, list, overflow) that lets two parsers disagree on
// where the body ends, and errors answered with the wrong status.
TEST_P(HeadParsing, FramesOrRefuses) {
    const HeadCase& c = GetParam();
    const HttpHeadParser parser(kMaxHead, kMaxBody);
    Poco::Net::HTTPRequest request;
    std::size_t scanned = 0;
    const HttpHeadParser::Result result = parser.parse(c.bytes, scanned, request);
    ASSERT_EQ(c.status, result.status) << result.error;
    if (c.status == Status::bad) {
        EXPECT_EQ(c.errorStatus, result.errorStatus) << result.error;
        if (!c.error.empty()) {
            EXPECT_EQ(c.error, result.error);
        }
    }
    if (c.status == Status::complete) {
        EXPECT_EQ(c.kind, result.body.kind);
        EXPECT_EQ(c.length, result.body.length);
        EXPECT_EQ(c.bytes.find("BODY") == std::string::npos ? c.bytes.size() : c.bytes.find("BODY"),
                  result.headBytes);
    }
}

const std::string kPost = "POST /mukvz/mrp/getConfig HTTP/1.1\r\nHost: h\r\n";

const HeadCase kHeads[] = {
    {"NoBodyFields", kPost + "\r\n", Status::complete, 0, Kind::none, 0, ""},
    {"Length", kPost + "Content-Length: 12\r\n\r\nBODY", Status::complete, 0, Kind::length, 12, ""},
    {"LengthZero", kPost + "Content-Length: 0\r\n\r\n", Status::complete, 0, Kind::length, 0, ""},
    {"LengthLeadingZeros", kPost + "Content-Length: 007\r\n\r\n", Status::complete, 0, Kind::length,
     7, ""},
    {"LengthNameAnyCase", kPost + "content-LENGTH: 5\r\n\r\n", Status::complete, 0, Kind::length, 5,
     ""},
    {"LengthRepeatedSame", kPost + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n",
     Status::complete, 0, Kind::length, 5, ""},
    {"LengthAtLimit", kPost + "Content-Length: 1000\r\n\r\n", Status::complete, 0, Kind::length,
     1000, ""},
    {"Chunked", kPost + "Transfer-Encoding: chunked\r\n\r\nBODY", Status::complete, 0,
     Kind::chunked, 0, ""},
    {"ChunkedAnyCase", kPost + "Transfer-Encoding:  Chunked \r\n\r\n", Status::complete, 0,
     Kind::chunked, 0, ""},
    {"BareLineFeeds", "POST /x HTTP/1.1\nHost: h\nContent-Length: 3\n\nBODY", Status::complete, 0,
     Kind::length, 3, ""},
    {"Http10", "POST /x HTTP/1.0\r\n\r\n", Status::complete, 0, Kind::none, 0, ""},
    {"HalfHead", kPost + "Content-Len", Status::needMore, 0, Kind::none, 0, ""},
    {"OneLineFeedShort", kPost + "\r", Status::needMore, 0, Kind::none, 0, ""},
    {"LengthNegative", kPost + "Content-Length: -1\r\n\r\n", Status::bad, 400, Kind::none, 0,
     "malformed Content-Length \"-1\""},
    {"LengthPlus", kPost + "Content-Length: +5\r\n\r\n", Status::bad, 400, Kind::none, 0, ""},
    {"LengthNotANumber", kPost + "Content-Length: abc\r\n\r\n", Status::bad, 400, Kind::none, 0,
     "malformed Content-Length \"abc\""},
    {"LengthHex", kPost + "Content-Length: 0x10\r\n\r\n", Status::bad, 400, Kind::none, 0, ""},
    {"LengthEmpty", kPost + "Content-Length: \r\n\r\n", Status::bad, 400, Kind::none, 0, ""},
    {"LengthList", kPost + "Content-Length: 5, 5\r\n\r\n", Status::bad, 400, Kind::none, 0, ""},
    {"LengthInnerSpace", kPost + "Content-Length: 1 2\r\n\r\n", Status::bad, 400, Kind::none, 0,
     ""},
    {"LengthOver64Bits", kPost + "Content-Length: 18446744073709551616\r\n\r\n", Status::bad, 400,
     Kind::none, 0, ""},
    {"LengthOver63Bits", kPost + "Content-Length: 9223372036854775808\r\n\r\n", Status::bad, 400,
     Kind::none, 0, ""},
    {"LengthRepeatedDifferent", kPost + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n",
     Status::bad, 400, Kind::none, 0, ""},
    {"LengthAndChunked", kPost + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
     Status::bad, 400, Kind::none, 0, "both Content-Length and Transfer-Encoding"},
    {"LengthOverLimit", kPost + "Content-Length: 1001\r\n\r\n", Status::bad, 413, Kind::none, 0,
     "request body over 1000 bytes"},
    {"LengthLargestNumber", kPost + "Content-Length: 9223372036854775807\r\n\r\n", Status::bad, 413,
     Kind::none, 0, ""},
    {"OtherCoding", kPost + "Transfer-Encoding: gzip\r\n\r\n", Status::bad, 501, Kind::none, 0, ""},
    {"CodingList", kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n", Status::bad, 501, Kind::none,
     0, ""},
    {"ChunkedTwice", kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     Status::bad, 501, Kind::none, 0, ""},
    {"Http2", "POST /x HTTP/2.0\r\n\r\n", Status::bad, 505, Kind::none, 0, ""},
    {"NoVersion", "POST /x\r\n\r\n", Status::bad, 400, Kind::none, 0, ""},
    {"FieldNameTooLong", kPost + std::string(300, 'n') + ": v\r\n\r\n", Status::bad, 400,
     Kind::none, 0, ""},
    {"HeadOverLimit", kPost + "X-Pad: " + std::string(kMaxHead, 'p') + "\r\n\r\n", Status::bad, 431,
     Kind::none, 0, ""},
    {"NoEndWithinLimit", kPost + "X-Pad: " + std::string(kMaxHead, 'p'), Status::bad, 431,
     Kind::none, 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Heads, HeadParsing, ::testing::ValuesIn(kHeads),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a search for the end of the head that misses a blank line split across reads, or
// starts over from the beginning each time (the scan position must only move forward).
TEST(HeadEnd, IsFoundWhereverTheBytesAreSplit) {
    const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n";
    const std::string bytes = head + "ab";
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
        std::size_t scanned = 0;
        std::size_t end =
            HttpHeadParser::findHeadEnd(std::string_view(bytes).substr(0, split), scanned);
        const std::size_t first = scanned;
        if (end == 0) {
            end = HttpHeadParser::findHeadEnd(bytes, scanned);
            EXPECT_GE(scanned, first);
        }
        EXPECT_EQ(head.size(), end) << "split at " << split;
    }
}

struct ChunkCase {
    const char* name;
    std::string bytes;
    ChunkedDecoder::Status status;
    std::string body;  // done only
    std::size_t rest;  // done only: bytes left after the body
};

void PrintTo(const ChunkCase& c, std::ostream* out) {
    *out << c.name;
}

class ChunkedDecoding : public ::testing::TestWithParam<ChunkCase> {};

ChunkedDecoder::Status decodeInPieces(const std::string& bytes, std::size_t piece,
                                      std::string& body, std::size_t& taken) {
    ChunkedDecoder decoder(kMaxBody, 64);
    ChunkedDecoder::Status status = ChunkedDecoder::Status::needMore;
    taken = 0;
    for (std::size_t at = 0; at < bytes.size() && status == ChunkedDecoder::Status::needMore;
         at += piece) {
        std::size_t used = 0;
        status = decoder.feed(std::string_view(bytes).substr(at, piece), used, body);
        taken += used;
    }
    return status;
}

// Catches chunk data lost, repeated or taken from the framing; sizes, extensions and trailers
// misread; a body over the limit noticed only after its bytes were taken; and a decoder whose
// result depends on how the bytes were split into reads.
TEST_P(ChunkedDecoding, DecodesTheSameInAnyPieces) {
    const ChunkCase& c = GetParam();
    for (std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
        std::string body;
        std::size_t taken = 0;
        const ChunkedDecoder::Status status = decodeInPieces(c.bytes, piece, body, taken);
        ASSERT_EQ(c.status, status) << "pieces of " << piece;
        if (c.status == ChunkedDecoder::Status::done) {
            EXPECT_EQ(c.body, body) << "pieces of " << piece;
            EXPECT_EQ(c.bytes.size() - c.rest, taken) << "pieces of " << piece;
        }
    }
}

using CS = ChunkedDecoder::Status;

const ChunkCase kChunks[] = {
    {"Empty", "0\r\n\r\n", CS::done, "", 0},
    {"OneChunk", "5\r\nhello\r\n0\r\n\r\n", CS::done, "hello", 0},
    {"TwoChunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", CS::done, "hello world", 0},
    {"HexSizes", "a\r\n0123456789\r\nA\r\nabcdefghij\r\n0\r\n\r\n", CS::done,
     "0123456789abcdefghij", 0},
    {"LeadingZeros", "0005\r\nhello\r\n000\r\n\r\n", CS::done, "hello", 0},
    {"Extensions", "5;name=value\r\nhello\r\n0;last\r\n\r\n", CS::done, "hello", 0},
    {"Trailers", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", CS::done, "hello", 0},
    {"DataWithCrLf", "4\r\n\r\n\r\n\r\n0\r\n\r\n", CS::done, "\r\n\r\n", 0},
    {"NextRequestLeft", "1\r\nx\r\n0\r\n\r\nPOST /", CS::done, "x", 6},
    {"AtLimit", "3e8\r\n" + std::string(1000, 'z') + "\r\n0\r\n\r\n", CS::done,
     std::string(1000, 'z'), 0},
    {"Unfinished", "5\r\nhel", CS::needMore, "", 0},
    {"NoLastChunkYet", "5\r\nhello\r\n", CS::needMore, "", 0},
    {"NotHex", "g\r\n", CS::bad, "", 0},
    {"NoSize", "\r\n", CS::bad, "", 0},
    {"NoCrAfterData", "5\r\nhelloX\r\n", CS::bad, "", 0},
    {"BareLineFeed", "5\nhello\r\n", CS::bad, "", 0},
    {"SizeLineTooLong", "5;" + std::string(100, 'e') + "\r\nhello\r\n0\r\n\r\n", CS::bad, "", 0},
    {"ManyZeros", std::string(100, '0') + "\r\n\r\n", CS::bad, "", 0},
    {"TrailerTooLong", "0\r\nX: " + std::string(100, 't') + "\r\n\r\n", CS::bad, "", 0},
    {"ChunkOverLimit", "3e9\r\n", CS::tooLarge, "", 0},
    {"ChunksOverLimit", "3e8\r\n" + std::string(1000, 'z') + "\r\n1\r\n", CS::tooLarge, "", 0},
    {"SizeOver64Bits", "1ffffffffffffffff\r\n", CS::tooLarge, "", 0},
};

INSTANTIATE_TEST_SUITE_P(Bodies, ChunkedDecoding, ::testing::ValuesIn(kChunks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
