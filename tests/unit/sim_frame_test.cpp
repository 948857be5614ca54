// The simulator's pure pieces in front of the replay logic: the response frame for a received
// frame, and the listen address of the sma-sim command line.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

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

// Catches an operation name whose function id the server does not know.
TEST(SimFrameResponder, KnowsEveryOperationByFunctionId) {
    ReplayService service;
    FrameResponder responder(service);
    ASSERT_EQ(16u, ReplayService::operationNames().size());
    const std::string body = bytes({0x91, 0xA0});
    for (const std::string& name : ReplayService::operationNames()) {
        frame_header request;
        request.body_length = 2;
        request.call_id = 3;
        request.function_id = kvz::rpc::rpc_function_id(name);
        const std::string response = responder.respond(request, body.data(), body.size());
        const auto result = kvz::rpc::decode_result(response.data() + 20, response.size() - 20);
        EXPECT_NE(static_cast<int>(ErrorCode::unknownOperation), result.code) << name;
        EXPECT_EQ(std::string::npos, result.text.find("unknown")) << name;
    }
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

}  // namespace
