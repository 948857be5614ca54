// The RPC client's connection management against a real loopback server: connecting, refusing
// host names, link faults with their reconnection, IPv6, and the heartbeat.
#include <gtest/gtest.h>

#include <functional>
#include <system_error>
#include <vector>

#include "integration/rpc_test_helpers.h"
#include "rpc/frame_codec.h"
#include "support/bounded_test.h"
#include "support/rpc_client_probe.h"

namespace {

using namespace kvz::test_support;
using kvz::rpc::rpc_client_probe;

class RpcLink : public kvz::test_support::bounded_test {};

// Catches a host name being resolved or tried instead of rejected before any connect.
TEST_F(RpcLink, HostNameIsRejectedWithoutConnecting) {
    rpc_test_server server;
    rpc_client client;
    client.set_auto_reconnect();
    EXPECT_THROW(client.connect_to("localhost", server.port(), 1), std::system_error);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(0u, server.accepted());
    EXPECT_FALSE(client.is_connected());
}

// Catches connect_to starting a second connection, or waiting, when the link is already up.
TEST_F(RpcLink, ConnectWhileUpReturnsAtOnceAndStartsNothing) {
    rpc_test_server server;
    auto client = connected_client(server);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client->connect_to(server.host(), server.port(), 3));
    EXPECT_LT(since(start), 1s);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(1u, server.accepted());
}

// Catches a later connect_to replacing the first address.
TEST_F(RpcLink, FirstAddressIsKept) {
    rpc_test_server first(rpc_test_server::ip_family::v4, false);
    rpc_test_server second;
    rpc_client client;
    EXPECT_FALSE(client.connect_to(first.host(), first.port(), 1));
    first.start_listening();
    EXPECT_TRUE(client.connect_to(second.host(), second.port(), 5));
    EXPECT_TRUE(first.wait_for_accepted(1, 5s));
    EXPECT_EQ(0u, second.accepted());
}

// Catches a client without automatic reconnection that retries a refused connect or a failed call.
TEST_F(RpcLink, WithoutAutoReconnectARefusedLinkStaysDown) {
    rpc_test_server server(rpc_test_server::ip_family::v4, false);
    rpc_client client;
    EXPECT_FALSE(client.connect_to(server.host(), server.port(), 1));
    server.start_listening();
    auto call = client.invoke_async("op", std::string("x"));
    expect_broken_promise(call, 2s);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(0u, server.accepted());
    EXPECT_FALSE(client.is_connected());
}

// Catches reconnection chains that cancel each other: calls made during an outage must fail
// promptly and must not keep the link from coming back once the server listens.
TEST_F(RpcLink, LinkComesBackAfterAnOutageWithCallsMadeDuringIt) {
    rpc_test_server server(rpc_test_server::ip_family::v4, false);
    rpc_client client;
    client.set_auto_reconnect();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.connect_to(server.host(), server.port(), 1));
    EXPECT_GE(since(start), 1s);
    for (int i = 0; i < 5; ++i) {
        auto call = client.invoke_async("op", std::string("during outage"));
        expect_broken_promise(call, 1500ms);
    }
    server.start_listening();
    const auto listening = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return client.is_connected(); }, 4s));
    EXPECT_LT(since(listening), 4s);
    EXPECT_EQ("back", (client.invoke<5000, std::string>("op", std::string("back"))));
    EXPECT_TRUE(server.calls().size() == 1);  // nothing of the outage reached the server
}

// Catches a renewed socket of the wrong address family: a link to an IPv6 server must heal.
TEST_F(RpcLink, Ipv6LinkReconnects) {
    rpc_test_server server(rpc_test_server::ip_family::v6);
    auto client = connected_client(server);
    EXPECT_EQ("one", (client->invoke<5000, std::string>("op", std::string("one"))));
    server.close_connections();
    ASSERT_TRUE(server.wait_for_accepted(2, 5s));
    ASSERT_TRUE(eventually([&] { return client->is_connected(); }, 5s));
    EXPECT_EQ("two", (client->invoke<5000, std::string>("op", std::string("two"))));
}

struct fault_case {
    const char* name;
    std::function<void(rpc_test_server&)> inflict;  // while calls 1 to 3 are pending
    std::string printed;                            // what goes to standard output
    outcome_kind first_call;                        // how call 1 ends
    friend void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }
};

const fault_case fault_cases[] = {
    {"server_closes", [](rpc_test_server& s) { s.close_connections(); }, "End of file\n",
     outcome_kind::broken_promise},
    {"body_length_0", [](rpc_test_server& s) { s.send_raw(rpc_test_server::header_only(0, 0)); },
     "", outcome_kind::broken_promise},
    {"body_length_10MiB",
     [](rpc_test_server& s) {
         s.send_raw(rpc_test_server::header_only(0, kvz::rpc::body_length_limit));
     },
     "", outcome_kind::broken_promise},
    {"frame_type_2",
     [](rpc_test_server& s) { s.send_raw(rpc_test_server::header_only(2, 3) + "abc"); }, "",
     outcome_kind::broken_promise},
    {"body_cut_short",
     [](rpc_test_server& s) {
         s.send_raw(rpc_test_server::header_only(0, 100) + std::string(10, 'x'));
         s.close_connections();
     },
     "", outcome_kind::logic_error},
    {"large_body_cut_short",
     [](rpc_test_server& s) {
         s.send_raw(rpc_test_server::header_only(0, 1000000) + std::string(300000, 'x'));
         s.close_connections();
     },
     "", outcome_kind::logic_error},
    {"large_frame_type_2",
     [](rpc_test_server& s) {
         s.send_raw(rpc_test_server::header_only(2, 1000000) + std::string(1000000, 'x'));
     },
     "", outcome_kind::broken_promise},
};

class RpcLinkFaults : public ::testing::TestWithParam<fault_case> {};

// Catches a link fault that leaves calls waiting for their timeout, misreports the failed body
// read, prints the wrong line, skips the reconnection or reconnects without the pause.
TEST_P(RpcLinkFaults, FailPendingCallsAtOnceAndReconnectAfterThePause) {
    const auto& c = GetParam();
    rpc_test_server server;
    server.set_handler(rpc_test_server::silent());
    const auto connected_at = std::chrono::steady_clock::now();
    auto client = connected_client(server);
    std::vector<std::future<req_result>> calls;
    for (int i = 0; i < 3; ++i) {
        calls.push_back(client->invoke_async("op", std::string("pending")));
    }
    ASSERT_TRUE(server.wait_for_calls(3, 5s));
    ::testing::internal::CaptureStdout();
    c.inflict(server);
    const outcome first = outcome_of(calls[0], 2s);
    EXPECT_EQ(c.first_call, first.kind) << first.text;
    if (c.first_call == outcome_kind::logic_error) {
        EXPECT_EQ("", first.text);
    }
    expect_broken_promise(calls[1], 2s);
    expect_broken_promise(calls[2], 2s);
    EXPECT_EQ(c.printed, ::testing::internal::GetCapturedStdout());

    ASSERT_TRUE(server.wait_for_accepted(2, 5s));
    EXPECT_GE(since(connected_at), 900ms);
    server.set_handler(rpc_test_server::echo());
    ASSERT_TRUE(eventually([&] { return client->is_connected(); }, 5s));
    EXPECT_EQ("again", (client->invoke<5000, std::string>("op", std::string("again"))));
}

INSTANTIATE_TEST_SUITE_P(Table, RpcLinkFaults, ::testing::ValuesIn(fault_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a heartbeat that is not exactly 39 and nineteen zero bytes, or that is not sent
// periodically while connected.
TEST_F(RpcLink, HeartbeatsGoOutWhileConnected) {
    rpc_test_server server;
    rpc_client client;
    client.start_heartbeat(1);
    ASSERT_TRUE(client.connect_to(server.host(), server.port(), 5));
    ASSERT_TRUE(server.wait_for_heartbeats(2, 5s));
    std::string expected(20, '\0');
    expected[0] = '\x27';
    for (const auto& f : server.frames()) {
        EXPECT_EQ(expected, f.raw);
    }
}

// Catches heartbeats queued while the link is down (and sent in a burst after it heals).
TEST_F(RpcLink, NoHeartbeatsWhileDown) {
    rpc_test_server server;
    auto client = std::make_shared<rpc_client>();
    client->set_auto_reconnect();
    client->start_heartbeat(1);
    ASSERT_TRUE(client->connect_to(server.host(), server.port(), 5));
    ASSERT_TRUE(server.wait_for_accepted(1, 5s));
    server.stop_listening();
    server.close_connections();
    ASSERT_TRUE(eventually([&] { return !client->is_connected(); }, 5s));
    const auto down_since = std::chrono::steady_clock::now();
    while (since(down_since) < 2500ms) {
        EXPECT_EQ(0u, rpc_client_probe::queued_frames(*client));
        std::this_thread::sleep_for(50ms);
    }
    server.start_listening();
    ASSERT_TRUE(server.wait_for_accepted(2, 5s));
    std::this_thread::sleep_for(400ms);
    std::size_t after_reconnect = 0;
    for (const auto& f : server.frames()) {
        after_reconnect += f.connection == 1 ? 1 : 0;
    }
    EXPECT_LE(after_reconnect, 1u);
}

}  // namespace
