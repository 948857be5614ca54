// The pure frame codec: exact bytes of frames and bodies, response and publication decoding, the
// server-side helpers and the frame parser, without any socket.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "rpc/frame_codec.h"
#include "rpc/frame_header.h"
#include "rpc/req_result.h"

namespace {

using kvz::rpc::frame_header;
using bytes = std::vector<std::uint8_t>;

// Copying by iterator range keeps embedded zero bytes, so the code 0 in {0x92, 0x00, 0xA2, ...}
// does not end the string early.
std::string text_of(const bytes& b) {
    return std::string(b.begin(), b.end());
}
// The buffer holds plain char, which may be signed. Converting each element to uint8_t brings 0x91
// back as 0x91, so the result compares directly with the byte tables.
bytes bytes_of(const msgpack::sbuffer& b) {
    return bytes(b.data(), b.data() + b.size());
}
bytes bytes_of(const kvz::rpc::header_bytes& h) {
    return bytes(h.begin(), h.end());
}

// The first frame a client sends: header with call id 1 and the function id of the name, then the
// packed argument.
bytes call_frame(const std::string& name, const std::string& argument, std::uint64_t call_id) {
    // The argument is packed first because the header has to carry the packed size, not the size
    // of the text: "{}" is two characters but packs to four bytes.
    msgpack::sbuffer body = kvz::rpc::encode_arguments(argument);
    frame_header header;
    // Magic and frame type are not set here, so they keep the defaults of frame_header. The
    // exact-bytes test below thereby pins those defaults too.
    header.body_length = kvz::rpc::checked_body_length(body.size());
    header.call_id = call_id;
    header.function_id = kvz::rpc::rpc_function_id(name);
    bytes frame = bytes_of(kvz::rpc::encode_header(header));
    bytes packed = bytes_of(body);
    frame.insert(frame.end(), packed.begin(), packed.end());
    return frame;
}

// Catches a wrong byte order, padding, magic, function id or argument encoding in a call frame.
TEST(FrameBytes, FirstGetConfigCallIsExact) {
    // Reading the bytes in order: magic 0x27, type 0, two padding bytes, body length 4, call id 1
    // in eight bytes, function id in four, which makes 20. The body is 0x91 (array of one), 0xA2
    // (string of two) and the characters "{}". Header integers have their lowest byte first.
    const bytes expected = {0x27, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x4E, 0x38, 0x41, 0x46, 0x91, 0xA2, 0x7B, 0x7D};
    EXPECT_EQ(expected, call_frame("getConfig", "{}", 1));
    // The id is checked on its own as well, so that a failure shows whether the id or the layout
    // around it changed. Stored lowest byte first, 0x4641384E gives the 4E 38 41 46 seen above.
    EXPECT_EQ(0x4641384Eu, kvz::rpc::rpc_function_id("getConfig"));
}

// Catches a heartbeat that is not 39 followed by nineteen zero bytes.
TEST(FrameBytes, HeartbeatIsMagicThenZeros) {
    // Only the magic differs from zero: a default header has type 0, no body, call id 0 and
    // function id 0. That is why heartbeat frames need no setup beyond frame_header{}.
    bytes expected(20, 0);
    expected[0] = 0x27;
    EXPECT_EQ(expected, bytes_of(kvz::rpc::encode_header(frame_header{})));
}

// Catches a header decoder that examines or mangles magic, padding or function id.
TEST(FrameBytes, ResponseHeaderDecodesWhateverTheMagicAndFunctionId) {
    // Magic is 0 instead of 0x27 and the padding holds 0xAB 0xCD, yet decoding must succeed. The
    // last four bytes, 12 34 56 78, read lowest byte first as 0x78563412.
    const bytes header = {0x00, 0x00, 0xAB, 0xCD, 0x05, 0x00, 0x00, 0x00, 0x01, 0x00,
                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78};
    const frame_header h = kvz::rpc::decode_header(header.data());
    EXPECT_EQ(0, h.magic);
    EXPECT_EQ(kvz::rpc::frame_type_call, h.frame_type);
    EXPECT_EQ(5u, h.body_length);
    EXPECT_EQ(1u, h.call_id);
    EXPECT_EQ(0x78563412u, h.function_id);
}

// Catches a response body that is not [0, "{}"] in its shortest form, or that decodes otherwise.
TEST(FrameBytes, ResponseBodyIsExactAndDecodes) {
    // 0x92 opens an array of two, 0x00 is the result code in one byte, and 0xA2 starts a two-byte
    // string.
    const bytes expected = {0x92, 0x00, 0xA2, 0x7B, 0x7D};
    const msgpack::sbuffer body = kvz::rpc::encode_result(0, "{}");
    EXPECT_EQ(expected, bytes_of(body));
    // The decoder gets the literal bytes rather than the encoder's output, so an error shared by
    // encoder and decoder cannot cancel itself out.
    EXPECT_EQ("{}", kvz::rpc::req_result{text_of(expected)}.decode<std::string>());
}

// Catches a 64-bit field written or read in the wrong byte order.
TEST(FrameBytes, HeaderRoundTripsEveryField) {
    // The multi-byte values have no repeated bytes, so a swapped or dropped byte changes the value
    // and shows in the comparisons below. Magic and type also leave their defaults, which proves
    // they are really carried over.
    frame_header h;
    h.magic = 7;
    h.frame_type = 1;
    h.body_length = 0x01020304;
    h.call_id = 0x1122334455667788ull;
    h.function_id = 0xA1B2C3D4;
    const auto encoded = kvz::rpc::encode_header(h);
    // A round trip alone would pass if both directions used the same wrong order. These two checks
    // fix the order: the call id occupies offsets 8 to 15, with its lowest byte 0x88 first and its
    // highest byte 0x11 last.
    EXPECT_EQ(0x88, encoded[8]);
    EXPECT_EQ(0x11, encoded[15]);
    const frame_header back = kvz::rpc::decode_header(encoded);
    EXPECT_EQ(h.magic, back.magic);
    EXPECT_EQ(h.frame_type, back.frame_type);
    EXPECT_EQ(h.body_length, back.body_length);
    EXPECT_EQ(h.call_id, back.call_id);
    EXPECT_EQ(h.function_id, back.function_id);
}

struct string_header_case {
    const char* name;
    std::size_t length;
    bytes header;
    friend void PrintTo(const string_header_case& c, std::ostream* os) { *os << c.name; }
};

class StringHeader : public ::testing::TestWithParam<string_header_case> {};

// Catches an argument string header that is not the shortest form at each size boundary.
TEST_P(StringHeader, IsShortestForm) {
    const auto& c = GetParam();
    const msgpack::sbuffer body = kvz::rpc::encode_arguments(std::string(c.length, 'x'));
    // The body is one array byte, the string header and the characters, for example 1 + 2 + 32 =
    // 35 for len32. This has to be an ASSERT, because the last check reads header.size() bytes
    // past the first and would run off a body that is too short.
    ASSERT_EQ(1 + c.header.size() + c.length, body.size());
    EXPECT_EQ(0x91, static_cast<std::uint8_t>(body.data()[0]));
    EXPECT_EQ(c.header, bytes(body.data() + 1, body.data() + 1 + c.header.size()));
}

// Lengths up to 31 fit into the first byte (0xA0 + 31 = 0xBF). From 32 on, 0xD9 takes a one-byte
// length, from 256 on 0xDA takes two bytes, and from 65536 on 0xDB takes four. Each pair of cases
// sits on both sides of such a step. These lengths have their highest byte first, unlike the
// integers in the frame header: 256 is 01 00.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, StringHeader,
    ::testing::Values(string_header_case{"len0", 0, {0xA0}},
                      string_header_case{"len31", 31, {0xBF}},
                      string_header_case{"len32", 32, {0xD9, 0x20}},
                      string_header_case{"len255", 255, {0xD9, 0xFF}},
                      string_header_case{"len256", 256, {0xDA, 0x01, 0x00}},
                      string_header_case{"len65535", 65535, {0xDA, 0xFF, 0xFF}},
                      string_header_case{"len65536", 65536, {0xDB, 0x00, 0x01, 0x00, 0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

// The two exceptions are kept apart because std::invalid_argument derives from std::logic_error. A
// logic_error stands for a failure carried by the response or an empty body, an invalid_argument
// for a body that does not have the expected shape.
enum class outcome { value, logic_error, invalid_argument };

struct decode_case {
    const char* name;
    bytes body;
    outcome expected;
    std::string text;  // the value, or the logic_error's message
    friend void PrintTo(const decode_case& c, std::ostream* os) { *os << c.name; }
};

class ResultDecoding : public ::testing::TestWithParam<decode_case> {};

// Checks one way of decoding against the case's expected value or exception and message.
template <typename Decode>
void expect_outcome(const decode_case& c, Decode decode) {
    switch (c.expected) {
        case outcome::value:
            EXPECT_EQ(c.text, decode());
            break;
        case outcome::logic_error:
            // The handler for invalid_argument has to come first. With std::logic_error alone, a
            // body rejected as malformed would be caught as its base class and could pass for an
            // error sent by the server, most easily in the cases that expect an empty message.
            try {
                decode();
                ADD_FAILURE() << "no exception";
            } catch (const std::invalid_argument& e) {
                ADD_FAILURE() << "invalid_argument " << e.what();
            } catch (const std::logic_error& e) {
                EXPECT_EQ(c.text, e.what());
            }
            break;
        case outcome::invalid_argument:
            // An exception of another type, such as one for failed allocation, is not caught here.
            // It leaves the function, and the test framework reports it as a failure of the case.
            try {
                decode();
                ADD_FAILURE() << "no exception";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ("unpack failed: Args not match!", e.what());
            }
            break;
    }
}

// Catches any response body decoded to the wrong value or the wrong exception or message, by
// decode<std::string>() or by the in-place decode_consuming that invoke uses.
TEST_P(ResultDecoding, GivesValueOrDocumentedError) {
    const auto& c = GetParam();
    // The object is const, so this form of decoding has to leave the stored body unchanged.
    const kvz::rpc::req_result result{text_of(c.body)};
    expect_outcome(c, [&] { return result.decode<std::string>(); });
    // The second form is given a fresh temporary built from the same bytes, so neither decoding
    // can affect the other and both must meet the same expectation.
    expect_outcome(c, [&] {
        return kvz::rpc::decode_consuming<std::string>(kvz::rpc::req_result{text_of(c.body)});
    });
}

// The code must be an integer within int32, in whatever width it was packed: 0xD0 0x00 counts as 0
// and 0xCE 7F FF FF FF is accepted, while 0xCE 80 00 00 00 is one too large. Code 0 gives the
// text, or "" if it is absent; another code throws the text. An empty array is a success, but an
// empty body is a logic_error. Elements after the second and bytes after the array are ignored,
// whereas an array or string that declares more than is present is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ResultDecoding,
    ::testing::Values(
        decode_case{"success", {0x92, 0x00, 0xA2, 0x7B, 0x7D}, outcome::value, "{}"},
        decode_case{"empty_array", {0x90}, outcome::value, ""},
        decode_case{"empty_text", {0x92, 0x00, 0xA0}, outcome::value, ""},
        decode_case{"empty_bin", {0x92, 0x00, 0xC4, 0x00}, outcome::value, ""},
        decode_case{"error_with_empty_text", {0x92, 0x05, 0xA0}, outcome::logic_error, ""},
        decode_case{"code_only", {0x91, 0x00}, outcome::value, ""},
        decode_case{
            "extra_elements", {0x94, 0x00, 0xA1, 'a', 0xC0, 0x92, 0x01, 0x02}, outcome::value, "a"},
        decode_case{"trailing_bytes", {0x92, 0x00, 0xA1, 'a', 0xFF, 0xFF}, outcome::value, "a"},
        decode_case{"bin_text", {0x92, 0x00, 0xC4, 0x02, 'o', 'k'}, outcome::value, "ok"},
        decode_case{"negative_zero_form", {0x92, 0xD0, 0x00, 0xA1, 'z'}, outcome::value, "z"},
        decode_case{
            "error_with_text", {0x92, 0x01, 0xA3, 'b', 'a', 'd'}, outcome::logic_error, "bad"},
        decode_case{"error_code_only", {0x91, 0xFF}, outcome::logic_error, ""},
        decode_case{"int32_max_code",
                    {0x92, 0xCE, 0x7F, 0xFF, 0xFF, 0xFF, 0xA1, 'm'},
                    outcome::logic_error,
                    "m"},
        decode_case{"int32_min_code",
                    {0x92, 0xD2, 0x80, 0x00, 0x00, 0x00, 0xA1, 'm'},
                    outcome::logic_error,
                    "m"},
        decode_case{"empty_body", {}, outcome::logic_error, ""},
        decode_case{"code_2147483648",
                    {0x92, 0xCE, 0x80, 0x00, 0x00, 0x00, 0xA0},
                    outcome::invalid_argument,
                    ""},
        decode_case{"code_minus_2147483649",
                    {0x92, 0xD3, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xA0},
                    outcome::invalid_argument,
                    ""},
        decode_case{"code_is_string", {0x92, 0xA1, '0', 0xA0}, outcome::invalid_argument, ""},
        decode_case{"code_is_float",
                    {0x92, 0xCA, 0x00, 0x00, 0x00, 0x00, 0xA0},
                    outcome::invalid_argument,
                    ""},
        decode_case{"bare_string", {0xA2, 0x7B, 0x7D}, outcome::invalid_argument, ""},
        decode_case{"map_not_array", {0x81, 0x00, 0x00}, outcome::invalid_argument, ""},
        decode_case{"text_is_integer", {0x92, 0x00, 0x05}, outcome::invalid_argument, ""},
        decode_case{"error_text_is_array", {0x92, 0x01, 0x90}, outcome::invalid_argument, ""},
        decode_case{"truncated_array", {0x93, 0x00, 0xA1, 'a'}, outcome::invalid_argument, ""},
        decode_case{"truncated_string", {0x92, 0x00, 0xA5, 'a'}, outcome::invalid_argument, ""},
        decode_case{"reserved_byte", {0x92, 0x00, 0xC1}, outcome::invalid_argument, ""},
        decode_case{
            "huge_declared_array", {0xDD, 0xFF, 0xFF, 0xFF, 0xFF}, outcome::invalid_argument, ""},
        decode_case{"huge_declared_map",
                    {0x92, 0x00, 0xDF, 0xFF, 0xFF, 0xFF, 0xFF},
                    outcome::invalid_argument,
                    ""},
        decode_case{"huge_declared_string",
                    {0x92, 0x00, 0xDB, 0xFF, 0xFF, 0xFF, 0xFF},
                    outcome::invalid_argument,
                    ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches a decoder that reserves what nested headers declare: thousands of nested arrays, each
// declaring four billion elements, must fail quickly and without exhausting memory.
TEST(BoundedDecoding, NestedHugeDeclarationsFailCleanly) {
    std::string body;
    for (int i = 0; i < 4096; ++i) {
        // 0xDD announces an array whose element count follows in four bytes, here 0xFFFFFFFF. The
        // first element of each array is the next array, so 4096 rounds make only 20480 bytes of
        // input.
        body += std::string("\xDD\xFF\xFF\xFF\xFF", 5);
    }
    // The same input goes to both decoders, because results and publications each have to hold the
    // bound.
    EXPECT_THROW(kvz::rpc::decode_result(body.data(), body.size()), std::invalid_argument);
    EXPECT_THROW(kvz::rpc::decode_publication(body.data(), body.size()), std::invalid_argument);
}

// Catches unbounded nesting: a long chain of one-element arrays is refused, a shallow one is not.
TEST(BoundedDecoding, NestingIsLimited) {
    // The chain ends in 0x00, which makes it a complete and well-formed value. Nothing but its
    // depth can be the reason for refusing it.
    const std::string deep = std::string(100000, '\x91') + '\x00';
    EXPECT_THROW(kvz::rpc::decode_result(deep.data(), deep.size()), std::invalid_argument);
    // The length 4 is needed because the literal contains a zero byte; without it the string would
    // stop after 0x93. The result is an array of three: code 0, the text "x", and eight nested
    // arrays around a 0. The third element is ignored for the value but still has to be parsed, so
    // this shows that modest nesting passes.
    const std::string shallow = std::string("\x93\x00\xA1x", 4) + std::string(8, '\x91') + '\x00';
    EXPECT_EQ("x", kvz::rpc::decode_result(shallow.data(), shallow.size()).text);
}

struct publication_case {
    const char* name;
    bytes body;
    bool decodes;
    friend void PrintTo(const publication_case& c, std::ostream* os) { *os << c.name; }
};

class PublicationDecoding : public ::testing::TestWithParam<publication_case> {};

// Catches a publication decoder that accepts a wrong shape or rejects a right one.
TEST_P(PublicationDecoding, AcceptsOnlyCodeKeyData) {
    const auto& c = GetParam();
    // The decoder takes a pointer and a size, so the string is kept in a named variable that
    // outlives the call.
    const std::string body = text_of(c.body);
    if (c.decodes) {
        EXPECT_NO_THROW(kvz::rpc::decode_publication(body.data(), body.size()));
    } else {
        EXPECT_THROW(kvz::rpc::decode_publication(body.data(), body.size()), std::invalid_argument);
    }
}

// Missing trailing elements are accepted, so [5] and [] decode although they lack a key and data.
// An element that is present must have the right type: the integer 1 in place of the data is
// refused. The truncated case declares three elements but contains one.
INSTANTIATE_TEST_SUITE_P(
    Table, PublicationDecoding,
    ::testing::Values(publication_case{"full", {0x93, 0x00, 0xA1, 'k', 0xA1, 'd'}, true},
                      publication_case{"short", {0x91, 0x05}, true},
                      publication_case{"empty", {0x90}, true},
                      publication_case{"data_not_text", {0x93, 0x00, 0xA1, 'k', 0x01}, false},
                      publication_case{"not_array", {0x01}, false},
                      publication_case{"truncated", {0x93, 0x00}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches a publication round trip that loses a field.
TEST(PublicationDecoding, RoundTrips) {
    // A negative code shows that the sign survives, and three different values would reveal key
    // and data being exchanged.
    const msgpack::sbuffer body = kvz::rpc::encode_publication(-3, "topic", "payload");
    const auto message = kvz::rpc::decode_publication(body.data(), body.size());
    EXPECT_EQ(-3, message.code);
    EXPECT_EQ("topic", message.key);
    EXPECT_EQ("payload", message.data);
}

struct argument_case {
    const char* name;
    bytes body;
    const char* error;  // nullptr: decodes to "{}"
    friend void PrintTo(const argument_case& c, std::ostream* os) { *os << c.name; }
};

class CallArgument : public ::testing::TestWithParam<argument_case> {};

// Catches a server-side argument decoder that accepts a malformed request or says nothing useful.
TEST_P(CallArgument, DecodesOrSaysWhatIsWrong) {
    const auto& c = GetParam();
    const std::string body = text_of(c.body);
    if (c.error == nullptr) {
        EXPECT_EQ("{}", kvz::rpc::decode_call_argument(body.data(), body.size()));
        return;
    }
    // Success has returned above, so from here on the call must throw. ADD_FAILURE records the
    // missing exception, which would otherwise go unnoticed.
    try {
        kvz::rpc::decode_call_argument(body.data(), body.size());
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(c.error, e.what());
    }
}

// String and binary arguments are both accepted, and elements after the first are ignored, as
// two_args shows. A body that cannot be parsed gets the same message as one that is not an array:
// in the truncated case 0xA5 declares five characters and one follows.
INSTANTIATE_TEST_SUITE_P(
    Table, CallArgument,
    ::testing::Values(
        argument_case{"str", {0x91, 0xA2, '{', '}'}, nullptr},
        argument_case{"bin", {0x91, 0xC4, 0x02, '{', '}'}, nullptr},
        argument_case{"two_args", {0x92, 0xA2, '{', '}', 0x00}, nullptr},
        argument_case{"empty_array", {0x90}, "call body has no argument"},
        argument_case{"int_arg", {0x91, 0x01}, "call argument is not a string"},
        argument_case{"not_array", {0xA2, '{', '}'}, "call body is not a MessagePack array"},
        argument_case{"truncated", {0x91, 0xA5, '{'}, "call body is not a MessagePack array"},
        argument_case{"empty", {}, "call body is not a MessagePack array"}),
    [](const auto& info) { return std::string(info.param.name); });

struct parse_case {
    const char* name;
    std::uint8_t frame_type;
    std::uint32_t body_length;
    std::size_t present;  // bytes of the frame in the buffer
    kvz::rpc::frame_rules rules;
    kvz::rpc::frame_status status;
    std::size_t size;
    friend void PrintTo(const parse_case& c, std::ostream* os) { *os << c.name; }
};

class FrameParser : public ::testing::TestWithParam<parse_case> {};

// Catches a parser that accepts an invalid length or type, waits for a body it should reject,
// or reports the wrong size to consume or to wait for.
TEST_P(FrameParser, ClassifiesTheFirstFrame) {
    const auto& c = GetParam();
    frame_header h;
    h.frame_type = c.frame_type;
    h.body_length = c.body_length;
    h.call_id = 9;
    // The body part is capped at 64 bytes, so the case that declares 10485759 bytes needs a buffer
    // of 84 rather than ten megabytes.
    std::string buffer(20 + std::min<std::size_t>(c.body_length, 64), 'b');
    const auto header = kvz::rpc::encode_header(h);
    std::copy(header.begin(), header.end(), buffer.begin());
    const auto frame = kvz::rpc::parse_frame(buffer.data(), c.present, c.rules);
    EXPECT_EQ(c.status, frame.status);
    EXPECT_EQ(c.size, frame.size);
    // Twenty bytes are enough for the header to be reported, even when the body is incomplete or
    // the frame is refused. With 19 bytes it is not.
    EXPECT_EQ(c.present >= 20, frame.has_header);
    // The body must point into the caller's buffer just behind the header, so it is a view and not
    // a copy; it is valid only as long as that buffer stays unchanged.
    if (c.status == kvz::rpc::frame_status::complete) {
        EXPECT_EQ(buffer.data() + 20, frame.body);
        EXPECT_EQ(9u, frame.header.call_id);
    }
}

using kvz::rpc::client_frame_rules;
using kvz::rpc::frame_status;
using kvz::rpc::server_frame_rules;

// A wrong length is reported as soon as the header is there, but a wrong type only after the body
// has arrived: type 2 with a body of 3 still waits at 22 bytes and is refused at 23. The largest
// client length is 10485759, which needs 20 + 10485759 = 10485779 bytes; one more is bad_length.
// The two rule sets differ: a frame of length 0 is complete for the server and refused for the
// client, while type 1 is the reverse.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameParser,
    ::testing::Values(
        parse_case{"empty", 0, 5, 0, client_frame_rules, frame_status::need_more, 20},
        parse_case{"partial_header", 0, 5, 19, client_frame_rules, frame_status::need_more, 20},
        parse_case{"partial_body", 0, 5, 24, client_frame_rules, frame_status::need_more, 25},
        parse_case{"response", 0, 5, 25, client_frame_rules, frame_status::complete, 25},
        parse_case{"response_and_more", 0, 5, 40, client_frame_rules, frame_status::complete, 25},
        parse_case{"publication", 1, 3, 23, client_frame_rules, frame_status::complete, 23},
        parse_case{"type2_waits_for_body", 2, 3, 22, client_frame_rules, frame_status::need_more,
                   23},
        parse_case{"type2_after_body", 2, 3, 23, client_frame_rules, frame_status::bad_type, 23},
        parse_case{"length0", 0, 0, 20, client_frame_rules, frame_status::bad_length, 0},
        parse_case{"length_limit", 0, 10485760, 20, client_frame_rules, frame_status::bad_length,
                   0},
        parse_case{"length_max", 0, 10485759, 84, client_frame_rules, frame_status::need_more,
                   10485779},
        parse_case{"server_heartbeat", 0, 0, 20, server_frame_rules, frame_status::complete, 20},
        parse_case{"server_publication", 1, 3, 23, server_frame_rules, frame_status::bad_type, 23}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches a body-length check that lets a body past the header's 32-bit field.
TEST(BodyLength, FitsThirtyTwoBitsOrThrows) {
    // The largest 32-bit value passes unchanged and the next one throws. Without the check,
    // 0x100000000 would be cut to 0 when stored in the header.
    EXPECT_EQ(0xFFFFFFFFu, kvz::rpc::checked_body_length(0xFFFFFFFFull));
    EXPECT_THROW(kvz::rpc::checked_body_length(0x100000000ull), std::length_error);
}

}  // namespace
