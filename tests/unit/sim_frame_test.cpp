// The simulator's pure pieces in front of the replay logic: the response frame for a received
// frame, and the listen address of the sma-sim command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "operations/Operations.h"
#include "rpc/frame_codec.h"
#include "sim/FrameResponder.h"
#include "sim/ListenAddress.h"
#include "sim/OperationError.h"
#include "sim/ReplayService.h"

namespace {

using kvz::rpc::frame_header;
using kvz::sim::ErrorCode;
using kvz::sim::FrameResponder;
using kvz::sim::ListenAddress;
using kvz::sim::ReplayService;

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// Catches a response whose bytes differ from what the client reads: header fields, their byte
// order, the echoed ids, or the [code, text] body.
TEST(SimFrameResponder, AnswersGetConfigWithExactBytes) {
    ReplayService service;
    FrameResponder responder(service);
    frame_header request;
    request.body_length = 4;
    request.call_id = 1;
    request.function_id = kvz::rpc::rpc_function_id("getConfig");
    const std::string body = bytes({0x91, 0xA2, '{', '}'});
    const std::string response = responder.respond(request, body.data(), body.size());
    const std::string text = R"({"byte_rate":65536,"max_records":1000,"service_name":"sma-sim"})";
    const std::string expectedBody =
        bytes({0x92, 0x00, 0xD9, static_cast<int>(text.size())}) + text;
    const std::string expectedHeader =
        bytes({0x27, 0x00, 0x00, 0x00, static_cast<int>(expectedBody.size()),
               0,    0,    0,    1,    0,
               0,    0,    0,    0,    0,
               0,    0x4E, 0x38, 0x41, 0x46});
    EXPECT_EQ(expectedHeader + expectedBody, response);
}

// Catches a heartbeat that gets an answer.
TEST(SimFrameResponder, IgnoresHeartbeat) {
    ReplayService service;
    FrameResponder responder(service);
    EXPECT_EQ("", responder.respond(frame_header{}, nullptr, 0));
}

// Catches an operation of the list whose function id the server does not know, or maps to another
// operation: each frame is answered as the operation of its name answers on a fresh service, under
// the frame's own call id and function id.
TEST(SimFrameResponder, AnswersEveryOperationByItsFunctionId) {
    const std::string body = bytes({0x91, 0xA2, '{', '}'});
    for (const kvz::Operations::Operation& operation : kvz::Operations::kAll) {
        ReplayService service;
        FrameResponder responder(service);
        frame_header request;
        request.body_length = static_cast<std::uint32_t>(body.size());
        request.call_id = 3;
        request.function_id = operation.functionId;
        const std::string response = responder.respond(request, body.data(), body.size());
        ASSERT_GE(response.size(), 20u) << operation.name;
        const frame_header answered = kvz::rpc::decode_header(response.data());
        EXPECT_EQ(3u, answered.call_id) << operation.name;
        EXPECT_EQ(operation.functionId, answered.function_id) << operation.name;
        const auto result = kvz::rpc::decode_result(response.data() + 20, response.size() - 20);
        const ReplayService::Reply expected = ReplayService().call(operation.name, "{}");
        EXPECT_NE(static_cast<int>(ErrorCode::unknownOperation), result.code) << operation.name;
        EXPECT_EQ(expected.code, result.code) << operation.name;
        EXPECT_EQ(expected.text, result.text) << operation.name;
    }
}

struct FailureCase {
    const char* name;
    std::uint8_t frameType;
    std::string body;
    const char* operation;  // whose function id the frame carries
    int code;
    std::string message;  // the whole failure message
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class SimFrameFailure : public ::testing::TestWithParam<FailureCase> {};

// Catches a failure answer whose message does not start with the operation that the frame names,
// so that a caller cannot tell which of its calls failed from the text alone.
TEST_P(SimFrameFailure, MessageStartsWithTheOperation) {
    const FailureCase& c = GetParam();
    ReplayService service;
    FrameResponder responder(service);
    frame_header request;
    request.frame_type = c.frameType;
    request.body_length = static_cast<std::uint32_t>(c.body.size());
    request.call_id = 9;
    request.function_id = kvz::rpc::rpc_function_id(c.operation);
    const std::string response = c.frameType == kvz::rpc::frame_type_call
                                     ? responder.respond(request, c.body.data(), c.body.size())
                                     : responder.rejectType(request);
    const auto result = kvz::rpc::decode_result(response.data() + 20, response.size() - 20);
    EXPECT_EQ(c.code, result.code);
    EXPECT_EQ(c.message, result.text);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, SimFrameFailure,
    ::testing::Values(FailureCase{"NoBody", 0, "", "getConfig",
                                  static_cast<int>(ErrorCode::malformedRequest),
                                  "getConfig: call request without a body"},
                      FailureCase{"FrameTypeTwo", 2, bytes({0x91, 0xA0}), "mrpStopReplay",
                                  static_cast<int>(ErrorCode::malformedRequest),
                                  "mrpStopReplay: frame type 2 is not a call request"},
                      FailureCase{"BodyNotArray", 0, bytes({0xA2, '{', '}'}), "mrpGetRPSpeed",
                                  static_cast<int>(ErrorCode::malformedRequest),
                                  "mrpGetRPSpeed: call body is not a MessagePack array"},
                      FailureCase{"ArgumentNotObject", 0, bytes({0x91, 0xA2, '[', ']'}),
                                  "setConfig", static_cast<int>(ErrorCode::invalidArgument),
                                  "setConfig: argument must be a JSON object, not an array"},
                      FailureCase{"UnknownFunction", 0, bytes({0x91, 0xA0}), "mrpGetRPSpeeds",
                                  static_cast<int>(ErrorCode::unknownOperation),
                                  "unknown function id 0x" +
                                      [] {
                                          char id[16];
                                          std::snprintf(
                                              id, sizeof id, "%08X",
                                              kvz::rpc::rpc_function_id("mrpGetRPSpeeds"));
                                          return std::string(id);
                                      }()}),
    [](const auto& info) { return std::string(info.param.name); });

// Adds records of plan-001 with descriptions of the given lengths, ids all of one length, under a
// replay-file directory of the longest allowed length, so that few records make a large listing.
std::unique_ptr<ReplayService> serviceWithRecords(const std::vector<std::size_t>& descriptions) {
    auto service = std::make_unique<ReplayService>();
    EXPECT_EQ(0, service
                     ->call("setConfig",
                            R"({"service_name":"full","byte_rate":1000,"max_records":10000})")
                     .code);
    EXPECT_EQ(
        0,
        service->call("mrpSetRPFileDir", R"({"dir":"/)" + std::string(4095, 'p') + R"("})").code);
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
        const std::string id = std::to_string(100000 + i);
        const auto added =
            service->call("mrpAddRPRecord", R"({"record_id":")" + id +
                                                R"(","plan_id":"plan-001","description":")" +
                                                std::string(descriptions[i], 'd') + R"("})");
        EXPECT_EQ(0, added.code) << added.text;
    }
    return service;
}

std::size_t listingLength(ReplayService& service) {
    const ReplayService::Reply reply = service.call("mrpGetRPRecords", "{}");
    EXPECT_EQ(0, reply.code) << reply.text.substr(0, 200);
    return reply.text.size();
}

// Record descriptions whose whole listing is exactly `length` bytes long: records with the longest
// descriptions, the last few shortened to take up the rest. Eight of them can take up as much as
// one record of the longest description adds.
std::vector<std::size_t> descriptionsForListing(std::size_t length) {
    const std::size_t one = listingLength(*serviceWithRecords({1024}));
    const std::size_t perRecord = listingLength(*serviceWithRecords({1024, 1024})) - one;
    constexpr std::size_t tails = 8;
    std::vector<std::size_t> descriptions((length - one + perRecord - 1) / perRecord + 1, 1024);
    std::fill(descriptions.end() - tails, descriptions.end(), 0);
    std::size_t rest = length - listingLength(*serviceWithRecords(descriptions));
    for (auto tail = descriptions.end() - tails; tail != descriptions.end(); ++tail) {
        *tail = std::min<std::size_t>(rest, 1024);
        rest -= *tail;
    }
    EXPECT_EQ(0u, rest) << "the last records cannot take up the rest";
    return descriptions;
}

kvz::rpc::call_result callOf(const std::string& response, std::uint32_t* bodyLength) {
    const frame_header header = kvz::rpc::decode_header(response.data());
    *bodyLength = header.body_length;
    return kvz::rpc::decode_result(response.data() + 20, response.size() - 20);
}

// Catches a listing limit that disagrees with the frame limit: the longest listing whose answer
// still fits a frame must be served in a frame of exactly the largest body, and one byte more
// must be refused as out of range (not lost as an internal error, nor refused too early).
TEST(SimFrameResponder, LongestRecordListingFillsTheLargestFrame) {
    // The answer body [0, text] takes the text behind a one-byte array header, the one-byte code
    // and a five-byte string header.
    const std::size_t longest = kvz::rpc::max_body_length - 7;
    std::vector<std::size_t> descriptions = descriptionsForListing(longest);
    frame_header request;
    request.call_id = 4;
    request.function_id = kvz::rpc::rpc_function_id("mrpGetRPRecords");
    const std::string body = bytes({0x91, 0xA2, '{', '}'});
    request.body_length = static_cast<std::uint32_t>(body.size());

    auto fits = serviceWithRecords(descriptions);
    std::uint32_t bodyLength = 0;
    const auto served =
        callOf(FrameResponder(*fits).respond(request, body.data(), body.size()), &bodyLength);
    EXPECT_EQ(0, served.code) << served.text.substr(0, 200);
    EXPECT_EQ(kvz::rpc::max_body_length, bodyLength);
    EXPECT_EQ(longest, served.text.size());

    descriptions.back() += 1;
    auto tooLong = serviceWithRecords(descriptions);
    const auto refused =
        callOf(FrameResponder(*tooLong).respond(request, body.data(), body.size()), &bodyLength);
    EXPECT_EQ(static_cast<int>(ErrorCode::outOfRange), refused.code);
    EXPECT_EQ(0u, refused.text.rfind("mrpGetRPRecords: the records do not fit one answer", 0))
        << refused.text;
}

struct AddressCase {
    const char* name;
    std::string text;
    std::string address;  // empty: parse must throw
    unsigned short port;
    std::string printed;
    friend void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }
};

class SimListenAddress : public ::testing::TestWithParam<AddressCase> {};

// Catches accepted host names or malformed ports, and IPv6 written or printed without brackets.
TEST_P(SimListenAddress, ParsesAndPrints) {
    const AddressCase& c = GetParam();
    if (c.address.empty()) {
        EXPECT_THROW(ListenAddress::parse(c.text), std::invalid_argument);
        return;
    }
    const ListenAddress parsed = ListenAddress::parse(c.text);
    EXPECT_EQ(c.address, parsed.address);
    EXPECT_EQ(c.port, parsed.port);
    EXPECT_EQ(c.printed, parsed.toString());
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SimListenAddress,
    ::testing::Values(AddressCase{"Ipv4", "127.0.0.1:8080", "127.0.0.1", 8080, "127.0.0.1:8080"},
                      AddressCase{"Ipv4PortZero", "0.0.0.0:0", "0.0.0.0", 0, "0.0.0.0:0"},
                      AddressCase{"Ipv6", "[::1]:65535", "::1", 65535, "[::1]:65535"},
                      AddressCase{"Ipv6Canonical", "[0:0::1]:1", "::1", 1, "[::1]:1"},
                      AddressCase{"Ipv6Unbracketed", "::1:80", "", 0, ""},
                      AddressCase{"Ipv4Bracketed", "[127.0.0.1]:80", "", 0, ""},
                      AddressCase{"HostName", "localhost:80", "", 0, ""},
                      AddressCase{"NoPort", "127.0.0.1", "", 0, ""},
                      AddressCase{"EmptyPort", "127.0.0.1:", "", 0, ""},
                      AddressCase{"PortTooLarge", "127.0.0.1:65536", "", 0, ""},
                      AddressCase{"PortSigned", "127.0.0.1:+80", "", 0, ""},
                      AddressCase{"PortLong", "127.0.0.1:000080", "", 0, ""},
                      AddressCase{"Empty", "", "", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches a listen address taken for this machine only while the network can reach it (the
// unspecified addresses above all), or a loopback address that sma-sim would warn about.
TEST(SimListenAddress, TellsLoopbackFromReachable) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1:0", true},          {"127.1.2.3:0", true},      {"[::1]:0", true},
        {"[::ffff:127.0.0.1]:0", true}, {"0.0.0.0:0", false},       {"[::]:0", false},
        {"192.0.2.1:0", false},         {"[2001:db8::1]:0", false}, {"[::ffff:192.0.2.1]:0", false},
    };
    for (const auto& [text, loopback] : cases) {
        EXPECT_EQ(loopback, ListenAddress::parse(text).isLoopback()) << text;
    }
}

}  // namespace
