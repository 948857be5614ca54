// The RPC client against a peer that falls silent without a word: connects whose SYNs get no
// answer, and an open link whose packets stop arriving (a peer that crashed or lost power, a pulled
// cable). Packets are dropped with nftables inside a network namespace of the test's own; where
// that cannot be had (not root, no nft, unshare refused) those cases say why and skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "integration/rpc_test_helpers.h"
#include "rpc/rpc_link.h"
#include "support/bounded_test.h"
#include "support/loopback_port.h"
#include "support/private_network.h"
#include "support/rpc_client_probe.h"

namespace {

using namespace kvz::test_support;
using kvz::rpc::connect_attempt_timeout;
using kvz::rpc::fault_site;
using kvz::rpc::rpc_client_probe;
using kvz::test_support::connect_watch;
using kvz::test_support::private_network;
using clock_type = std::chrono::steady_clock;

// Slack on top of a bound for a loaded two-core machine, a sanitizer and the kernel's timers.
constexpr auto slack = 3s;

// The start of every connect attempt of a client, as its I/O thread reports them.
class attempt_log {
  public:
    std::function<void(fault_site)> hook() {
        return [this](fault_site site) {
            if (site == fault_site::connect) {
                std::lock_guard<std::mutex> lock(mutex);
                starts.push_back(clock_type::now());
            }
        };
    }
    std::vector<clock_type::time_point> times() const {
        std::lock_guard<std::mutex> lock(mutex);
        return starts;
    }

  private:
    mutable std::mutex mutex;
    std::vector<clock_type::time_point> starts;
};

// The reasons of the failed connect attempts that the client reports.
class attempt_reasons : public kvz::rpc::link_observer {
  public:
    void on_link_up(bool) override {}
    void on_link_down(const std::string&, std::size_t) override {}
    void on_attempt_failed(const std::string& reason) override {
        std::lock_guard<std::mutex> lock(mutex);
        reasons.push_back(reason);
    }
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> lock(mutex);
        return reasons;
    }

  private:
    mutable std::mutex mutex;
    std::vector<std::string> reasons;
};

// ---- connects that get no answer ----------------------------------------------------------------

struct silence_case {
    const char* name;
    bool drops_packets;  // nftables drops them; otherwise a full listen queue ignores the SYNs
    friend void PrintTo(const silence_case& c, std::ostream* os) { *os << c.name; }
};

class RpcSilentConnect : public kvz::test_support::bounded_test,
                         public ::testing::WithParamInterface<silence_case> {
  protected:
    RpcSilentConnect() : bounded_test(std::chrono::seconds(60)) {}
};

// Catches a connect attempt left in flight until the kernel gives up (about two minutes), which
// stops reconnection altogether meanwhile; attempts that overlap; and attempts faster than the
// pacing.
TEST_P(RpcSilentConnect, EachAttemptEndsWithinItsBoundAndTheNextFollowsAtThePace) {
    const auto& c = GetParam();
    std::optional<private_network> network;
    std::optional<rpc_test_server> server;
    std::optional<kvz::test_support::unanswered_port> full_queue;
    std::uint16_t port = 0;
    if (c.drops_packets) {
        if (const std::string why_not = private_network::enter(); !why_not.empty()) {
            GTEST_SKIP() << "no private network namespace here: " << why_not;
        }
        network.emplace();
        server.emplace();
        port = server->port();
        network->drop(port);
    } else {
        full_queue.emplace();
        port = full_queue->port();
    }
    const connect_watch client_connects(port);  // leaves out the full queue's own filler

    attempt_log attempts;
    auto reasons = std::make_shared<attempt_reasons>();
    rpc_client client;
    rpc_client_probe::set_fault_hook(client, attempts.hook());
    client.set_link_observer(reasons);
    client.set_auto_reconnect();
    EXPECT_FALSE(client.connect_to("127.0.0.1", port, 1));
    std::size_t most_in_flight = 0;
    const bool four_attempts = eventually(
        [&] {
            most_in_flight = std::max(most_in_flight, client_connects.in_flight());
            return attempts.times().size() >= 4;
        },
        4 * (connect_attempt_timeout + slack));
    ASSERT_TRUE(four_attempts) << "attempts: " << attempts.times().size();
    EXPECT_EQ(1u, most_in_flight);  // one attempt at a time: each ended before the next
    const auto starts = attempts.times();
    for (std::size_t i = 1; i < 4; ++i) {
        const auto gap = starts[i] - starts[i - 1];
        EXPECT_GE(gap, 900ms) << "attempt " << i;
        EXPECT_LT(gap, connect_attempt_timeout + slack) << "attempt " << i;
    }
    EXPECT_FALSE(client.is_connected());
    if (server) {
        EXPECT_EQ(0u, server->accepted());
    }
    // Each ended attempt says it got no answer in time, which is what the plugin's log repeats.
    const std::vector<std::string> said = reasons->all();
    ASSERT_GE(said.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ("no answer to the connect attempt within 2000 ms", said[i]) << "attempt " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RpcSilentConnect,
                         ::testing::Values(silence_case{"packets_dropped", true},
                                           silence_case{"full_listen_queue", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- an open link whose peer vanishes -----------------------------------------------------------

struct vanished_peer_case {
    const char* name;
    std::uint64_t heartbeat_seconds;  // 0: no heartbeat, so the link is idle once the peer is gone
    bool call_after_the_drop;         // a call goes out into the silence
    friend void PrintTo(const vanished_peer_case& c, std::ostream* os) { *os << c.name; }
};

const vanished_peer_case vanished_peer_cases[] = {
    {"idle_link", 0, false},
    {"heartbeat", 5, false},
    {"call_in_flight", 0, true},
};

// A vanished peer is noticed within about 15 s; this bound is what a test waits at most.
constexpr auto noticed_within = 40s;

class RpcVanishedPeer : public kvz::test_support::bounded_test,
                        public ::testing::WithParamInterface<vanished_peer_case> {
  protected:
    RpcVanishedPeer() : bounded_test(std::chrono::seconds(90)) {}
};

// Catches a link to a peer that vanished without FIN or RST staying "up" until the kernel gives
// up (about fifteen minutes) while every call times out: idle (nothing to send), with the
// heartbeat, or with a call sent into the silence. The link must go down with the kernel's
// timeout, fail its pending calls, and come back once packets flow again.
TEST_P(RpcVanishedPeer, LinkGoesDownPendingCallsFailAndItComesBack) {
    const auto& c = GetParam();
    if (const std::string why_not = private_network::enter(); !why_not.empty()) {
        GTEST_SKIP() << "no private network namespace here: " << why_not;
    }
    private_network network;
    rpc_test_server server;
    server.set_handler([](rpc_test_server& s, const rpc_test_server::frame& f) {
        if (!f.is_heartbeat() && f.argument() != "no answer") {
            s.respond(f.header.call_id, 0, f.argument());
        }
    });
    auto client = std::make_shared<rpc_client>();
    client->set_auto_reconnect();
    client->start_heartbeat(c.heartbeat_seconds);
    ASSERT_TRUE(client->connect_to(server.host(), server.port(), 5));
    ASSERT_TRUE(server.wait_for_accepted(1, 5s));
    EXPECT_EQ("before", (client->invoke<5000, std::string>("op", std::string("before"))));
    auto pending = client->invoke_async("op", std::string("no answer"));
    ASSERT_TRUE(server.wait_for_calls(2, 5s));

    ::testing::internal::CaptureStdout();
    network.drop(server.port());
    const auto dropped = clock_type::now();
    std::future<req_result> sent_into_silence;
    if (c.call_after_the_drop) {
        sent_into_silence = client->invoke_async("op", std::string("into the silence"));
    }
    const bool noticed = eventually([&] { return !client->is_connected(); }, noticed_within);
    const auto took = since(dropped);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(noticed) << "the link stayed up for " << took.count() << " ms";
    std::cerr << "dead peer noticed after " << took.count() << " ms\n";
    EXPECT_EQ("Connection timed out\n", printed);
    expect_broken_promise(pending, 1s);
    if (c.call_after_the_drop) {
        expect_broken_promise(sent_into_silence, 1s);
    }

    network.restore();
    ASSERT_TRUE(eventually([&] { return client->is_connected(); },
                           connect_attempt_timeout + 1s + slack + slack));
    EXPECT_EQ("after", (client->invoke<5000, std::string>("op", std::string("after"))));
    EXPECT_EQ(2u, server.accepted());
}

INSTANTIATE_TEST_SUITE_P(Table, RpcVanishedPeer, ::testing::ValuesIn(vanished_peer_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
