// What the RPC client tells its owner of the link's life, and the counts it keeps, against the
// scriptable loopback test server: the reason and the failed calls of every kind of link failure,
// whether a connect_to caller was still waiting when the link came up, failed attempts, and the
// frames and bytes carried.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rpc_test_helpers.h"

namespace {

using namespace kvz::test_support;
using kvz::rpc::link_counters;
using kvz::rpc::link_observer;

// One event as the observer heard it.
struct event {
    std::string kind;  // "up", "down", "attempt", "closed"
    bool awaited = false;
    std::string reason;
    std::size_t failed = 0;
};

// Records every event; tests wait for one of a kind. Throws from every call when told to.
class recording_observer : public link_observer {
  public:
    explicit recording_observer(bool throwing = false) : throwing(throwing) {}

    void on_link_up(bool awaited) override { record({"up", awaited, "", 0}); }
    void on_link_down(const std::string& reason, std::size_t failed) override {
        record({"down", false, reason, failed});
    }
    void on_attempt_failed(const std::string& reason) override {
        record({"attempt", false, reason, 0});
    }
    void on_closed() override { record({"closed", false, "", 0}); }

    // Waits until `count` events of the kind were heard; the last of them.
    bool wait_for(const std::string& kind, std::size_t count, event& out,
                  std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex);
        const bool seen =
            heard.wait_for(lock, timeout, [&] { return of_kind(kind).size() >= count; });
        if (seen) {
            out = of_kind(kind)[count - 1];
        }
        return seen;
    }
    std::vector<event> events() const {
        std::lock_guard<std::mutex> lock(mutex);
        return log;
    }

  private:
    void record(event e) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            log.push_back(std::move(e));
        }
        heard.notify_all();
        if (throwing) {
            throw std::runtime_error("observer failed");
        }
    }
    std::vector<event> of_kind(const std::string& kind) const {
        std::vector<event> found;
        for (const event& e : log) {
            if (e.kind == kind) {
                found.push_back(e);
            }
        }
        return found;
    }

    const bool throwing;
    mutable std::mutex mutex;
    std::condition_variable heard;
    std::vector<event> log;
};

std::shared_ptr<rpc_client> observed_client(rpc_test_server& server,
                                            const std::shared_ptr<link_observer>& observer,
                                            std::shared_ptr<link_counters> counters = nullptr) {
    auto client = std::make_shared<rpc_client>();
    client->set_link_observer(observer);
    if (counters) {
        client->share_counters(std::move(counters));
    }
    client->set_auto_reconnect();
    EXPECT_TRUE(client->connect_to(server.host(), server.port(), 5));
    EXPECT_TRUE(server.wait_for_accepted(1, 5s));
    return client;
}

struct down_case {
    const char* name;
    std::function<void(rpc_test_server&)> inflict;  // while calls 1 to 3 are pending
    std::string reason;
    friend void PrintTo(const down_case& c, std::ostream* os) { *os << c.name; }
};

const down_case down_cases[] = {
    {"server_closes", [](rpc_test_server& s) { s.close_connections(); },
     "read failed: End of file"},
    {"body_length_0", [](rpc_test_server& s) { s.send_raw(rpc_test_server::header_only(0, 0)); },
     "frame body length 0 out of range"},
    {"body_length_10MiB",
     [](rpc_test_server& s) {
         s.send_raw(rpc_test_server::header_only(0, kvz::rpc::body_length_limit));
     },
     "frame body length 10485760 out of range"},
    {"frame_type_2",
     [](rpc_test_server& s) { s.send_raw(rpc_test_server::header_only(2, 3) + "abc"); },
     "frame type 2 not allowed"},
    {"body_cut_short",
     [](rpc_test_server& s) {
         s.send_raw(rpc_test_server::header_only(0, 100) + std::string(10, 'x'));
         s.close_connections();
     },
     "read failed: End of file"},
    {"large_body_cut_short",
     [](rpc_test_server& s) {
         s.send_raw(rpc_test_server::header_only(0, 1000000) + std::string(300000, 'x'));
         s.close_connections();
     },
     "read failed: End of file"},
    {"large_frame_type_2",
     [](rpc_test_server& s) {
         s.send_raw(rpc_test_server::header_only(2, 1000000) + std::string(1000000, 'x'));
     },
     "frame type 2 not allowed"},
};

class LinkDown : public ::testing::TestWithParam<down_case> {};

// Catches a link failure that goes unreported, is reported twice, names the wrong reason, or
// miscounts the calls that failed with it (the call whose body was cut short included), and a
// reconnection that is reported as awaited or not counted.
TEST_P(LinkDown, IsReportedOnceWithItsReasonAndFailedCalls) {
    const auto& c = GetParam();
    rpc_test_server server;
    server.set_handler(rpc_test_server::silent());
    auto observer = std::make_shared<recording_observer>();
    auto client = observed_client(server, observer);
    std::vector<std::future<req_result>> calls;
    for (int i = 0; i < 3; ++i) {
        calls.push_back(client->invoke_async("op", std::string("pending")));
    }
    ASSERT_TRUE(server.wait_for_calls(3, 5s));
    ::testing::internal::CaptureStdout();
    c.inflict(server);
    event down;
    ASSERT_TRUE(observer->wait_for("down", 1, down));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.reason, down.reason);
    EXPECT_EQ(3u, down.failed);
    event up;
    ASSERT_TRUE(observer->wait_for("up", 2, up));
    EXPECT_FALSE(up.awaited);
    const auto stats = client->stats();
    EXPECT_EQ(1u, stats.failures);
    EXPECT_EQ(1u, stats.reconnections);
    EXPECT_TRUE(stats.up);

    client.reset();
    std::vector<std::string> kinds;
    for (const event& e : observer->events()) {
        kinds.push_back(e.kind);
    }
    EXPECT_EQ((std::vector<std::string>{"up", "down", "up", "closed"}), kinds);
}

// Catches a failure that goes unreported or changes its reason or count when the bytes that cause
// it reach a caller that waits alone in invoke and reads the socket itself (its call is call 1, the
// one whose body is cut short), instead of the I/O thread.
TEST_P(LinkDown, IsReportedTheSameWhenAWaitingCallerReadsIt) {
    const auto& c = GetParam();
    rpc_test_server server;
    server.set_handler(rpc_test_server::silent());
    auto observer = std::make_shared<recording_observer>();
    auto client = observed_client(server, observer);
    std::atomic<bool> caller_failed{false};
    std::thread caller([&, cl = client] {
        try {
            cl->invoke<5000, std::string>("op", std::string("pending"));
        } catch (const std::future_error&) {
            caller_failed = true;
        } catch (const std::logic_error&) {
            caller_failed = true;  // its body could not be read
        }
    });
    ASSERT_TRUE(server.wait_for_calls(1, 5s));
    std::vector<std::future<req_result>> calls;
    for (int i = 0; i < 2; ++i) {
        calls.push_back(client->invoke_async("op", std::string("pending")));
    }
    ASSERT_TRUE(server.wait_for_calls(3, 5s));
    std::this_thread::sleep_for(100ms);  // the caller sleeps on the socket
    ::testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    c.inflict(server);
    event down;
    ASSERT_TRUE(observer->wait_for("down", 1, down));
    caller.join();
    ::testing::internal::GetCapturedStdout();
    EXPECT_LT(since(start), 3s);  // not the call's 5 s timeout
    EXPECT_TRUE(caller_failed.load());
    EXPECT_EQ(c.reason, down.reason);
    EXPECT_EQ(3u, down.failed);
    event up;
    ASSERT_TRUE(observer->wait_for("up", 2, up));
    EXPECT_EQ(1u, client->stats().failures);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkDown, ::testing::ValuesIn(down_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct first_up_case {
    const char* name;
    bool listening;       // whether the server listens when connect_to starts
    unsigned wait;        // connect_to's wait, in seconds
    bool connect_result;  // what connect_to returns
    friend void PrintTo(const first_up_case& c, std::ostream* os) { *os << c.name; }
};

const first_up_case first_up_cases[] = {
    {"within_the_wait", true, 5, true},
    {"after_the_wait", false, 1, false},
};

class FirstUp : public ::testing::TestWithParam<first_up_case> {};

// Catches a first link-up that claims a waiting connect_to caller when that caller had already
// given up (or the reverse), and failed attempts that go unreported or uncounted.
TEST_P(FirstUp, SaysWhetherConnectToWasStillWaiting) {
    const auto& c = GetParam();
    rpc_test_server server(rpc_test_server::ip_family::v4, c.listening);
    auto observer = std::make_shared<recording_observer>();
    auto client = std::make_shared<rpc_client>();
    client->set_link_observer(observer);
    client->set_auto_reconnect();
    EXPECT_EQ(c.connect_result, client->connect_to(server.host(), server.port(), c.wait));
    if (!c.listening) {
        event attempt;
        ASSERT_TRUE(observer->wait_for("attempt", 1, attempt));
        EXPECT_EQ("Connection refused", attempt.reason);
        EXPECT_GE(client->stats().attempts_failed, 1u);
        server.start_listening();
    }
    event up;
    ASSERT_TRUE(observer->wait_for("up", 1, up));
    EXPECT_EQ(c.connect_result, up.awaited);
    EXPECT_EQ(0u, client->stats().reconnections);
}

INSTANTIATE_TEST_SUITE_P(Cases, FirstUp, ::testing::ValuesIn(first_up_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches an exception of the observer that reaches the I/O thread: the link must still go down,
// come back and carry calls.
TEST(LinkObserver, ThatThrowsDoesNotHurtTheLink) {
    rpc_test_server server;
    auto observer = std::make_shared<recording_observer>(true);
    auto client = observed_client(server, observer);
    server.close_connections();
    event up;
    ASSERT_TRUE(observer->wait_for("up", 2, up));
    ASSERT_TRUE(eventually([&] { return client->is_connected(); }, 5s));
    EXPECT_EQ("still", (client->invoke<5000, std::string>("op", std::string("still"))));
}

// Catches frames or bytes counted twice, not at all, or without their headers: five calls of
// ["x"] (23 bytes each) answered with [0, "x"] (24 bytes each), no heartbeat.
TEST(LinkCounters, CountFramesAndBytesEachWay) {
    rpc_test_server server;
    auto client = observed_client(server, std::make_shared<recording_observer>());
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ("x", (client->invoke<5000, std::string>("op", std::string("x"))));
    }
    const auto stats = client->stats();
    EXPECT_EQ(5u, stats.frames_sent);
    EXPECT_EQ(5u * 23, stats.bytes_sent);
    EXPECT_EQ(5u, stats.frames_received);
    EXPECT_EQ(5u * 24, stats.bytes_received);
    EXPECT_EQ(0u, stats.pending_calls);
}

// Catches counts that start afresh with each client although the owner shares them, and the first
// link-up of a new client counted as a reconnection.
TEST(LinkCounters, SharedCountsRunOnAcrossClients) {
    rpc_test_server server;
    auto counters = std::make_shared<link_counters>();
    auto first = observed_client(server, std::make_shared<recording_observer>(), counters);
    EXPECT_EQ("a", (first->invoke<5000, std::string>("op", std::string("a"))));
    first.reset();
    auto second = observed_client(server, std::make_shared<recording_observer>(), counters);
    EXPECT_EQ("b", (second->invoke<5000, std::string>("op", std::string("b"))));
    const auto stats = second->stats();
    EXPECT_EQ(2u, stats.frames_sent);
    EXPECT_EQ(2u, stats.frames_received);
    EXPECT_EQ(0u, stats.reconnections);
    EXPECT_EQ(0u, stats.failures);
}

}  // namespace
