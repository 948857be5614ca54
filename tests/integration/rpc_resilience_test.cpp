// The RPC client under faults that the plain protocol does not mention: link churn while many
// threads call, completions that outlive their socket, exceptions inside I/O handlers, and a
// server that stops reading.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "integration/rpc_test_helpers.h"
#include "rpc/frame_codec.h"
#include "support/bounded_test.h"
#include "support/rpc_client_probe.h"

namespace {

using namespace kvz::test_support;
using kvz::rpc::fault_site;
using kvz::rpc::frame_header;
using kvz::rpc::rpc_client_probe;

// Moving the large frames these tests use takes seconds on a loaded two-core machine under a
// sanitizer, hence the wider bound.
class RpcResilience : public kvz::test_support::bounded_test {
  protected:
    RpcResilience() : bounded_test(std::chrono::seconds(90)) {}
};

// The longest argument the link carries (its body is 6 bytes longer), and a server receive buffer
// so small that the client's write of such a call blocks once the server stops reading: the
// client's send buffer and the server's window together hold only a few MiB.
constexpr std::size_t largest_argument = kvz::rpc::max_body_length - 6;
constexpr int small_window = 256 * 1024;

// Catches socket use from callers' threads racing the I/O thread's close and renewal (visible
// under ThreadSanitizer), and calls that end in anything but their answer or "broken promise".
TEST_F(RpcResilience, CallsFromManyThreadsSurviveLinkChurn) {
    rpc_test_server server;
    auto client = connected_client(server);
    std::atomic<bool> running{true};
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; running.load(); ++i) {
                const std::string arg = std::to_string(t) + "/" + std::to_string(i);
                auto call = client->invoke_async("op", arg);
                const outcome o = outcome_of(call, 5s);
                const bool fine = (o.kind == outcome_kind::value && o.text == arg) ||
                                  o.kind == outcome_kind::broken_promise;
                wrong += fine ? 0 : 1;
            }
        });
    }
    for (int i = 0; i < 3; ++i) {
        std::this_thread::sleep_for(300ms);
        server.close_connections();
    }
    std::this_thread::sleep_for(300ms);
    running = false;
    for (auto& t : callers) {
        t.join();
    }
    EXPECT_EQ(0, wrong.load());
    ASSERT_TRUE(eventually([&] { return client->is_connected(); }, 5s));
    EXPECT_EQ("end", (client->invoke<5000, std::string>("op", std::string("end"))));
}

// Catches a write completion that arrives after its socket was replaced and then closes the new
// socket, pops another caller's frame or starts a second reconnection.
TEST_F(RpcResilience, StaleWriteCompletionLeavesTheNewLinkAlone) {
    rpc_test_server server(rpc_test_server::ip_family::v4, true, small_window);
    auto client = connected_client(server);
    server.pause_reading();
    auto stuck = client->invoke_async("op", std::string(largest_argument, 's'));
    std::this_thread::sleep_for(300ms);  // the write is now blocked on a full window
    frame_header bad;
    bad.frame_type = 2;
    bad.body_length = 1;
    server.send_frame(bad, "x");
    expect_broken_promise(stuck, 5s);
    ASSERT_TRUE(server.wait_for_accepted(2, 5s));
    ASSERT_TRUE(eventually([&] { return client->is_connected(); }, 5s));
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ("new", (client->invoke<5000, std::string>("op", std::string("new"))));
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(client->is_connected());
    EXPECT_EQ(2u, server.accepted());
}

// Catches a stalled server (connection open, nothing read) growing the pending calls or the send
// queue without bound, and timed-out frames reaching the server once it reads again.
TEST_F(RpcResilience, StalledServerGetsOnlyFramesWhoseCallersStillWait) {
    rpc_test_server server(rpc_test_server::ip_family::v4, true, small_window);
    server.set_handler([](rpc_test_server& s, const rpc_test_server::frame& f) {
        if (!f.is_heartbeat()) {  // the large call gets a short answer
            s.respond(f.header.call_id, 0, f.body.size() < 100 ? f.argument() : "large");
        }
    });
    auto client = std::make_shared<rpc_client>();
    client->set_auto_reconnect();
    client->start_heartbeat(1);
    ASSERT_TRUE(client->connect_to(server.host(), server.port(), 5));
    ASSERT_TRUE(server.wait_for_accepted(1, 5s));
    server.pause_reading();
    auto stuck = client->invoke_async("op", std::string(largest_argument, 's'));
    for (int i = 0; i < 10; ++i) {
        EXPECT_THROW((client->invoke<200, std::string>("op", std::string("gives up"))),
                     std::out_of_range);
    }
    std::this_thread::sleep_for(1500ms);  // heartbeats fall due meanwhile
    EXPECT_EQ(1u, rpc_client_probe::pending_calls(*client));
    EXPECT_LE(rpc_client_probe::queued_frames(*client), 1u);  // at most one heartbeat waits

    auto waiting = client->invoke_async("op", std::string("still waits"));
    server.resume_reading();
    EXPECT_EQ("large", outcome_of(stuck, 45s).text);
    EXPECT_EQ("still waits", outcome_of(waiting, 15s).text);
    for (const auto& f : server.frames()) {
        EXPECT_TRUE(f.body.size() > 100 || f.argument() != "gives up");
    }
}

struct handler_fault_case {
    const char* name;
    fault_site site;
    friend void PrintTo(const handler_fault_case& c, std::ostream* os) { *os << c.name; }
};

class RpcHandlerFaults : public ::testing::TestWithParam<handler_fault_case> {};

// Catches an exception in a read, write or heartbeat handler ending the I/O thread or leaving the
// link "connected" with nothing running: the link must go down, calls fail, and it must heal.
TEST_P(RpcHandlerFaults, ExceptionTakesTheLinkDownAndItHeals) {
    const auto& c = GetParam();
    rpc_test_server server;
    server.set_handler(c.site == fault_site::read ? rpc_test_server::echo()
                                                  : rpc_test_server::silent());
    auto client = std::make_shared<rpc_client>();
    std::atomic<bool> armed{false};
    rpc_client_probe::set_fault_hook(*client, [&](fault_site site) {
        if (site == c.site && armed.exchange(false)) {
            throw std::bad_alloc();
        }
    });
    client->set_auto_reconnect();
    client->start_heartbeat(1);
    ASSERT_TRUE(client->connect_to(server.host(), server.port(), 5));
    armed = true;
    auto call = client->invoke_async("op", std::string("hit"));
    if (c.site == fault_site::heartbeat) {
        ASSERT_TRUE(eventually([&] { return !armed.load(); }, 5s));
    }
    expect_broken_promise(call, 5s);
    ASSERT_TRUE(server.wait_for_accepted(2, 5s));
    server.set_handler(rpc_test_server::echo());
    ASSERT_TRUE(eventually([&] { return client->is_connected(); }, 5s));
    EXPECT_EQ("healed", (client->invoke<5000, std::string>("op", std::string("healed"))));
    const std::size_t before = server.heartbeats();
    EXPECT_TRUE(server.wait_for_heartbeats(before + 1, 5s));  // the heartbeat still runs
}

INSTANTIATE_TEST_SUITE_P(Sites, RpcHandlerFaults,
                         ::testing::Values(handler_fault_case{"read", fault_site::read},
                                           handler_fault_case{"write", fault_site::write},
                                           handler_fault_case{"heartbeat", fault_site::heartbeat}),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a socket that cannot be opened ending the I/O thread instead of counting as one failed
// attempt that is retried after the pause.
TEST_F(RpcResilience, SocketOpenFailureCountsAsAFailedAttempt) {
    rpc_test_server server;
    rpc_client client;
    std::atomic<bool> armed{true};
    rpc_client_probe::set_fault_hook(client, [&](fault_site site) {
        if (site == fault_site::connect && armed.exchange(false)) {
            throw std::system_error(std::make_error_code(std::errc::too_many_files_open), "open");
        }
    });
    client.set_auto_reconnect();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.connect_to(server.host(), server.port(), 5));
    EXPECT_GE(since(start), 900ms);
    EXPECT_EQ("ok", (client.invoke<5000, std::string>("op", std::string("ok"))));
}

// Catches an address that fails to parse during a reconnection ending the I/O thread: the client
// must keep failing calls promptly and shut down promptly.
TEST_F(RpcResilience, UnparsableAddressDuringRetriesIsSurvived) {
    auto client = std::make_shared<rpc_client>();
    client->set_auto_reconnect();
    EXPECT_THROW(client->connect_to("not-an-address", 9, 1), std::system_error);
    for (int i = 0; i < 3; ++i) {
        auto call = client->invoke_async("op", std::string("x"));
        expect_broken_promise(call, 2s);
        std::this_thread::sleep_for(600ms);
    }
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(since(start), 2s);
}

}  // namespace
