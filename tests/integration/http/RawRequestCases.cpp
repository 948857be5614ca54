/*
 * Builds the table of raw requests, each with the answers and the refusal expected for it. Small
 * helpers assemble the bytes by layers: post() writes the request line, one Host and the blank
 * line, while sized() and chunked() add a correct framing field on top. Cases with a malformed
 * request line, or without the usual Host, are spelled out by hand. The helpers check nothing, so
 * a case can contradict itself on purpose. The table is made once, on the first call of
 * rawRequestCases().
 */
#include "http/RawRequestCases.h"

namespace kvz::test_support {
namespace {

// Stays above the other constants: those of one file are initialized in order, and building
// kSmuggled below already reads this one through post().
const std::string kHost = "Host: h\r\n";

// The fields must each bring their own line break, since only the blank line is added here. No
// length is added either: a body passed without a framing field is just bytes after the head.
std::string post(const std::string& fields, const std::string& body = "") {
    return "POST /echo HTTP/1.1\r\n" + kHost + fields + "\r\n" + body;
}

// Extra fields go before the computed length, so a case that passes "Content-Length: 3" with the
// body "ab" sends 3 first and then 2.
std::string sized(const std::string& body, const std::string& fields = "") {
    return post(fields + "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
}

// The chunks are sent as given, sizes and final zero chunk included, so that a case can get them
// wrong.
std::string chunked(const std::string& chunks, const std::string& fields = "") {
    return post(fields + "Transfer-Encoding: chunked\r\n", chunks);
}

// One chunk of five bytes, the zero chunk that ends the body, and an empty trailer.
const std::string kHello = "5\r\nhello\r\n0\r\n\r\n";
// A whole request, smuggled in as the body of another.
const std::string kSmuggled = sized("smuggled");

std::string manyFields(int count, std::size_t nameBytes, std::size_t valueBytes) {
    std::string fields;
    for (int i = 0; i < count; ++i) {
        std::string name = "X-" + std::to_string(i) + "-";
        // Pads the name but never cuts it, so the number stays whole and the names differ: with
        // nameBytes 4, "X-0-" fits exactly and "X-599-" keeps its 6 bytes.
        name.resize(std::max(name.size(), nameBytes), 'n');
        fields += name + ": " + std::string(valueBytes, 'v') + "\r\n";
    }
    return fields;
}

// At least 32 KiB of head with 256 fields, 32 of them with names of 1 KiB.
std::string bigHead() {
    // Each field adds 4 bytes for the separator and line break: 32 × 1036 + 224 × 20 = 37632
    // bytes, before the Host and Content-Length fields that sized() puts around them.
    return manyFields(32, 1024, 8) + manyFields(224, 8, 8);
}

std::vector<RawRequestCase> makeCases() {
    // The rules named here and below mark refusals that Beast's parser alone would not make.
    // TwoHosts gets its second Host by passing kHost to sized(), as post() already writes one.
    const char* const kNoHost = "an HTTP/1.1 request names one Host";
    const char* const kCodings = "the last transfer coding must be chunked";
    // A row that stops early takes the struct's defaults: all served, connection kept, no rule of
    // the host's own. The strings with a NUL byte give their length (10 and 11), because a plain
    // literal would end at the NUL. TooManyFields comes to about 6.5 KB of fields, less than the
    // single value of 9000 bytes that LongValue expects to be served, so it tests the count and
    // not the size. In Pipelined, post("") has no framing field and so an empty body, which is the
    // "" among the answers.
    return {
        // Request smuggling: fields that decide the framing, spelled so that a lax parser
        // ignores them or reads them otherwise.
        {"SpaceBeforeColonInLength",
         post("Content-Length : " + std::to_string(kSmuggled.size()) + "\r\n", kSmuggled),
         {},
         400,
         true},
        {"SpaceBeforeColonInCoding",
         post("Transfer-Encoding : chunked\r\n", kHello),
         {},
         400,
         true},
        {"TabBeforeColonInCoding", post("Transfer-Encoding\t: chunked\r\n", kHello), {}, 400, true},
        {"EncodedWordCoding",
         post("Transfer-Encoding: =?UTF-8?B?Y2h1bmtlZA==?=\r\n", kHello),
         {},
         400,
         true,
         kCodings},
        {"EncodedWordLength", post("Content-Length: =?UTF-8?Q?2?=\r\n", "ab"), {}, 400, true},
        {"EncodedWordConnection", sized("a", "Connection: =?UTF-8?Q?close?=\r\n"), {}, 400, true},
        {"BareCrEndsFields", post("\rTransfer-Encoding: chunked\r\n", kHello), {}, 400, true},
        {"LineWithoutColon", sized("a", "NoColon\r\n"), {}, 400, true},
        {"NulInName", sized("a", std::string("X-A\0B: 1\r\n", 10)), {}, 400, true},
        {"NulInValue", sized("a", std::string("X-A: 1\0 2\r\n", 11)), {}, 400, true},
        {"EscapeInValue", sized("a", "X-A: \x1b[31m\r\n"), {}, 400, true},
        {"DelInValue", sized("a", "X-A: a\x7f\r\n"), {}, 400, true},
        {"EmptyName", sized("a", ": value\r\n"), {}, 400, true},
        {"NoHost", "POST /echo HTTP/1.1\r\nContent-Length: 1\r\n\r\na", {}, 400, true, kNoHost},
        {"TwoHosts", sized("a", kHost), {}, 400, true, kNoHost},
        {"HostNotAHost",
         "POST /echo HTTP/1.1\r\nHost: a b/c\r\nContent-Length: 1\r\n\r\na",
         {},
         400,
         true,
         kNoHost},
        {"RequestLineOnTwoLines", "POST /echo\r\nHTTP/1.1\r\n" + kHost + "\r\n", {}, 400, true},
        {"JunkAfterVersion", "POST /echo HTTP/1.1 junk\r\n" + kHost + "\r\n", {}, 400, true},
        {"ControlInTarget", "POST /ec\x01ho HTTP/1.1\r\n" + kHost + "\r\n", {}, 400, true},
        {"MethodNotAToken", "GE(T /echo HTTP/1.1\r\n" + kHost + "\r\n", {}, 400, true},
        {"BareLineFeeds",
         "POST /echo HTTP/1.1\nHost: h\nContent-Length: 1\n\r\n\r\na",
         {},
         400,
         true},
        {"OtherVersion", "POST /echo HTTP/2.0\r\n" + kHost + "\r\n", {}, 400, true},
        {"LengthsThatDiffer", sized("ab", "Content-Length: 3\r\n"), {}, 400, true},
        {"LengthAndChunked", chunked(kHello, "Content-Length: 5\r\n"), {}, 400, true},
        {"CodingNotChunked", post("Transfer-Encoding: gzip\r\n", "ab"), {}, 400, true, kCodings},
        {"CodingsBeforeChunked",
         chunked(kHello, "Transfer-Encoding: gzip\r\n"),
         {},
         501,
         true,
         "no transfer coding but chunked is supported"},
        // Chunked bodies.
        {"JunkAfterChunkSize", chunked("2 junk\r\nab\r\n0\r\n\r\n"), {}, 400, true},
        {"TrailerSwallowsARequest", chunked("5\r\nhello\r\n0\r\n" + kSmuggled), {}, 400, true},
        {"LengthInTrailer", chunked("5\r\nhello\r\n0\r\nContent-Length: 5\r\n\r\n"), {}, 400, true},
        // Connection handling.
        {"CloseLastInList", sized("a", "Connection: keep-alive, close\r\n"), {"a"}, 0, true},
        {"CloseFirstInList", sized("a", "Connection: close, foo\r\n"), {"a"}, 0, true},
        {"CloseInSecondField",
         sized("a", "Connection: keep-alive\r\nConnection: close\r\n"),
         {"a"},
         0,
         true},
        {"ChunkedInHttp10",
         "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
             kHello,
         {"hello"},
         0,
         true},
        {"Http10KeepAlive",
         "POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\na",
         {"a"},
         0,
         false},
        // Limits: what proxies forward is served; over a limit, 431.
        {"ManyFields", sized("a", manyFields(101, 8, 1)), {"a"}},
        {"LongName", sized("a", manyFields(1, 300, 1)), {"a"}},
        {"LongValue", sized("a", manyFields(1, 8, 9000)), {"a"}},
        {"BigHead", sized("a", bigHead()), {"a"}},
        {"HeadOverLimit", sized("a", manyFields(1, 8, 70 * 1024)), {}, 431, true},
        {"TooManyFields",
         sized("a", manyFields(600, 4, 1)),
         {},
         431,
         true,
         "a head has at most 512 fields"},
        // Valid forms that must keep working.
        {"ChunkExtensions", chunked("5;name=value\r\nhello\r\n0;last=\"x\"\r\n\r\n"), {"hello"}},
        {"ChunkedWithTrailingSpace", post("Transfer-Encoding: chunked  \r\n", kHello), {"hello"}},
        {"ChunkedInUpperCase", post("Transfer-Encoding: CHUNKED\r\n", kHello), {"hello"}},
        {"TrailerFieldsIgnored",
         chunked("5\r\nhello\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n"),
         {"hello"}},
        {"LengthListOfOneValue", post("Content-Length: 2, 2\r\n", "ab"), {"ab"}},
        {"Pipelined",
         sized("first") + "\r\n" + chunked("3\r\nsec\r\n3\r\nond\r\n0\r\n\r\n") + post("") +
             sized("third"),
         {"first", "second", "", "third"}},
        {"ExpectContinue", sized("hello", "Expect: 100-continue\r\n"), {"hello"}},
        {"ObsFoldBecomesASpace",
         "POST /folded HTTP/1.1\r\n" + kHost + "X-Folded: a\r\n  b\r\nContent-Length: 0\r\n\r\n",
         {"a b"}},
    };
}

}  // namespace

// The first call must come after this file's constants are initialized, since makeCases() reads
// them. Later calls return the same table, so references to its cases stay valid while the tests
// run.
const std::vector<RawRequestCase>& rawRequestCases() {
    static const std::vector<RawRequestCase> cases = makeCases();
    return cases;
}

}  // namespace kvz::test_support
