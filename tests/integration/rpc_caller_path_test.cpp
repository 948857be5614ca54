// The client's callers on the socket: a caller writing its own frame on a quiet link and the
// caller alone reading its own answer, against a real loopback peer that orders, splits and holds
// back its answers, and across a reconnection in the middle of a call.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "rpc/frame_header.h"
#include "rpc/link_times.h"
#include "rpc_test_helpers.h"
#include "support/bounded_test.h"
#include "support/rpc_client_probe.h"

namespace {

using namespace kvz::test_support;
using kvz::rpc::fault_site;
using kvz::rpc::rpc_client_probe;

class RpcCallerPath : public bounded_test {
  protected:
    RpcCallerPath() : bounded_test(std::chrono::seconds(60)) {}
};

// Holds the first caller that reaches the given site until release(), as a thread descheduled
// there would be held.
class caller_gate {
  public:
    void hold_at(rpc_client& client, fault_site site) {
        rpc_client_probe::set_fault_hook(client, [this, site](fault_site at) {
            if (at != site) {
                return;
            }
            std::unique_lock<std::mutex> lock(mutex);
            if (used) {
                return;
            }
            used = true;
            held = true;
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
            held = false;
        });
    }
    bool wait_held(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [this] { return held; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool used = false;
    bool held = false;
    bool released = false;
};

// Releases a caller_gate when it goes, so that a test that stops early does not wait for ever on
// the caller it holds.
class release_on_exit {
  public:
    explicit release_on_exit(caller_gate& gate) : gate(gate) {}
    ~release_on_exit() { gate.release(); }
    release_on_exit(const release_on_exit&) = delete;
    release_on_exit& operator=(const release_on_exit&) = delete;

  private:
    caller_gate& gate;
};

// Compares long texts without printing them.
::testing::AssertionResult same_text(const std::string& expected, const std::string& actual) {
    if (expected == actual) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "expected " << expected.size() << " bytes beginning \"" << expected.substr(0, 16)
           << "\", got " << actual.size() << " bytes beginning \"" << actual.substr(0, 16) << "\"";
}

// The client's usual call timeout.
constexpr std::size_t usual_timeout_ms = kvz::rpc::call_timeout_ms;

// A bound on a hang, not on speed, for calls that wait while the test holds its peer and carry
// 8 MiB there and back: under ThreadSanitizer on two busy cores the bytes alone took 4.5 s of the
// usual 5 s (the whole test 8 s). What such a call must show is whose answer it gets, and the
// client gives it no time of its own; the bound stays well inside the fixture's.
constexpr std::size_t held_peer_timeout_ms = 40000;

template <std::size_t TIMEOUT_MS = usual_timeout_ms>
std::future<std::string> call_async(rpc_client& client, std::string argument) {
    return std::async(std::launch::async, [&client, argument = std::move(argument)] {
        return client.invoke<TIMEOUT_MS, std::string>("echo", argument);
    });
}

// A caller that took the write token, then was held while the link went down and came back up,
// must not write on the new link beside its writer: the new link's frames stay whole and in
// order, and every answer is its own call's.
TEST_F(RpcCallerPath, WriteTokenOfAnEarlierLinkIsNeverUsedOnTheNext) {
    rpc_test_server server{rpc_test_server::ip_family::v4, true, 64 * 1024};
    auto client = std::make_shared<rpc_client>();
    caller_gate gate;
    gate.hold_at(*client, fault_site::caller_write);
    client->set_auto_reconnect();
    ASSERT_TRUE(client->connect_to(server.host(), server.port(), 5));
    ASSERT_TRUE(server.wait_for_accepted(1, 5s));

    // The held caller's call goes down with the first link.
    auto held = call_async<held_peer_timeout_ms>(*client, "held");
    ASSERT_TRUE(gate.wait_held(5s));
    server.close_connections();
    ASSERT_TRUE(server.wait_for_accepted(2, 10s));
    ASSERT_TRUE(eventually([&] { return client->is_connected(); }, 10s));

    // On the new link the I/O thread writes a long frame that the peer does not read yet, and a
    // short call waits behind it in the queue.
    server.pause_reading();
    const std::string long_argument(8 * 1024 * 1024, 'L');
    auto long_call = call_async<held_peer_timeout_ms>(*client, long_argument);
    ASSERT_TRUE(eventually(
        [&] {
            return rpc_client_probe::pending_calls(*client) == 1 &&
                   rpc_client_probe::queued_frames(*client) == 0 &&
                   rpc_client_probe::writer_busy(*client);
        },
        5s));
    auto short_call = call_async<held_peer_timeout_ms>(*client, "short");
    ASSERT_TRUE(eventually([&] { return rpc_client_probe::queued_frames(*client) == 1; }, 5s));

    gate.release();
    EXPECT_THROW(held.get(), std::future_error);
    server.resume_reading();

    EXPECT_TRUE(same_text(long_argument, long_call.get()));
    EXPECT_EQ("short", short_call.get());
    for (const rpc_test_server::frame& f : server.calls()) {
        EXPECT_EQ(kvz::rpc::frame_magic, f.header.magic);
        EXPECT_TRUE(f.argument() == "held" || f.argument() == "short" ||
                    f.argument() == long_argument)
            << "a frame made of other frames' bytes, " << f.raw.size() << " bytes";
    }
    EXPECT_EQ(2u, server.accepted()) << "the second link stayed up";
}

// A caller stalled after its push took the write token (as a descheduled thread, or one stopped by
// a debugger, would be) must not hold the frames of the callers that come meanwhile: they are
// answered well within their timeout, every frame goes out whole, and the held caller's own call is
// answered once it runs on.
TEST_F(RpcCallerPath, CallerHeldAtItsWriteHoldsNoOtherCallersFrames) {
    rpc_test_server server;
    auto client = std::make_shared<rpc_client>();
    caller_gate gate;
    gate.hold_at(*client, fault_site::caller_write);
    ASSERT_TRUE(client->connect_to(server.host(), server.port(), 5));
    ASSERT_TRUE(server.wait_for_accepted(1, 5s));

    auto held = call_async(*client, "held");
    const release_on_exit releases{gate};  // before the held call's future is waited for
    ASSERT_TRUE(gate.wait_held(5s));
    const auto held_since = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<std::string>> others;
    for (int i = 0; i < 4; ++i) {
        others.push_back(call_async(*client, "other-" + std::to_string(i)));
    }
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(std::future_status::ready, others[i].wait_for(4s)) << "caller " << i;
        EXPECT_EQ("other-" + std::to_string(i), others[i].get());
    }
    EXPECT_LT(since(start), 2500ms) << "held behind the stalled caller";

    std::this_thread::sleep_until(held_since + 3s);  // a stall of seconds, as under a debugger
    gate.release();
    EXPECT_EQ("held", held.get());
    std::size_t held_frames = 0;
    for (const rpc_test_server::frame& f : server.calls()) {
        EXPECT_EQ(kvz::rpc::frame_magic, f.header.magic);
        held_frames += f.argument() == "held" ? 1 : 0;
    }
    EXPECT_EQ(1u, held_frames) << "the held caller's frame went out once";
    EXPECT_EQ(5u, server.calls().size());
}

// A caller alone on the link that reads its own answer must give the socket back to the I/O thread
// as soon as another caller enters, instead of keeping it for its whole wait (every later answer
// would then come through its wake-ups); both answers still reach their callers.
TEST_F(RpcCallerPath, LoneReaderGivesTheSocketBackWhenAnotherCallerEnters) {
    rpc_test_server::options silent;
    silent.answering = false;
    rpc_test_server server{silent};
    auto client = connected_client(server);
    auto slow = call_async(*client, "slow");
    ASSERT_TRUE(server.wait_for_calls(1, 5s));
    const std::uint64_t slow_id = server.calls().front().header.call_id;
    ASSERT_TRUE(
        eventually([&] { return rpc_client_probe::caller_reading_for(*client) == slow_id; }, 2s))
        << "the lone caller never read for itself";

    // The other caller may read for itself in turn, once the first has left the socket.
    auto other = call_async(*client, "other");
    ASSERT_TRUE(server.wait_for_calls(2, 5s));
    EXPECT_TRUE(
        eventually([&] { return rpc_client_probe::caller_reading_for(*client) != slow_id; }, 1s))
        << "the lone caller kept the socket";
    const std::vector<rpc_test_server::frame> calls = server.calls();
    server.reply(calls[1], 0, "other");
    EXPECT_EQ("other", other.get());
    server.reply(calls[0], 0, "slow");
    EXPECT_EQ("slow", slow.get());
}

// A caller reading its own answer that finds another caller's answer first, in the same segment,
// gets its own at once instead of sleeping on the socket with it in hand.
TEST_F(RpcCallerPath, ReadingCallerGetsItsAnswerThatCameBehindAnotherAtOnce) {
    rpc_test_server::options silent;
    silent.answering = false;
    rpc_test_server server{silent};
    auto client = connected_client(server);
    for (int round = 0; round < 5; ++round) {
        const std::size_t before = server.calls().size();
        auto alone = call_async(*client, "alone-" + std::to_string(round));
        ASSERT_TRUE(server.wait_for_calls(before + 1, 5s));
        std::this_thread::sleep_for(20ms);  // the first caller is reading by now
        auto second = call_async(*client, "second-" + std::to_string(round));
        ASSERT_TRUE(server.wait_for_calls(before + 2, 5s));
        const std::vector<rpc_test_server::frame> calls = server.calls();
        const rpc_test_server::frame& first_call = calls[before];
        const rpc_test_server::frame& second_call = calls[before + 1];
        const auto sent = std::chrono::steady_clock::now();
        server.send_raw(
            rpc_test_server::response_frame(second_call.header.call_id, 0, second_call.argument()) +
            rpc_test_server::response_frame(first_call.header.call_id, 0, first_call.argument()));
        ASSERT_EQ(std::future_status::ready, alone.wait_for(5s));
        const auto took = since(sent);
        EXPECT_EQ(first_call.argument(), alone.get());
        EXPECT_EQ(second_call.argument(), second.get());
        EXPECT_LT(took, 500ms) << "round " << round;
    }
}

// Answers longer than the receive buffer, one after another on one link, leave the I/O thread
// with at most one readable-wait on the socket (a wait per long answer used to pile up, and every
// readiness then ran them all).
TEST_F(RpcCallerPath, LongAnswersLeaveOneReadableWait) {
    rpc_test_server server{rpc_test_server::unrecorded()};
    auto client = connected_client(server);
    const std::string long_argument(1024 * 1024, 'x');
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(
            same_text(long_argument, client->invoke<5000, std::string>("echo", long_argument)));
        ASSERT_EQ("s", (client->invoke<5000, std::string>("echo", std::string("s"))));
    }
    EXPECT_TRUE(
        eventually([&] { return rpc_client_probe::outstanding_readable_waits(*client) == 1; }, 5s))
        << rpc_client_probe::outstanding_readable_waits(*client) << " waits outstanding";
}

// One read that brings the answers of several callers: whichever kinds of caller wait for them
// (in invoke, which passes on the answers a read leaves with it, or on a future of invoke_async,
// which does not), each answer reaches its own caller and nothing is left to pass on.
struct one_read_case {
    const char* name;
    std::string kinds;  // one letter per call, in the order sent: w waits in invoke, f on a future
};

void PrintTo(const one_read_case& c, std::ostream* os) {
    *os << c.name;
}

class RpcOneRead : public RpcCallerPath, public ::testing::WithParamInterface<one_read_case> {};

TEST_P(RpcOneRead, EveryAnswerReachesItsOwnCaller) {
    rpc_test_server::options silent;
    silent.answering = false;
    rpc_test_server server{silent};
    auto client = connected_client(server);
    const std::string& kinds = GetParam().kinds;
    std::vector<std::future<std::string>> waiting;
    std::vector<std::future<kvz::rpc::req_result>> futures;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const std::string argument = std::string(1, kinds[i]) + std::to_string(i);
        if (kinds[i] == 'w') {
            waiting.push_back(call_async(*client, argument));
        } else {
            futures.push_back(client->invoke_async("echo", argument));
        }
        ASSERT_TRUE(server.wait_for_calls(i + 1, 5s));
    }
    std::string answers;
    for (const rpc_test_server::frame& call : server.calls()) {
        answers += rpc_test_server::response_frame(call.header.call_id, 0, call.argument());
    }
    server.send_raw(answers);
    std::size_t w = 0;
    std::size_t f = 0;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const std::string argument = std::string(1, kinds[i]) + std::to_string(i);
        if (kinds[i] == 'w') {
            ASSERT_EQ(std::future_status::ready, waiting[w].wait_for(5s)) << argument;
            EXPECT_EQ(argument, waiting[w++].get());
        } else {
            ASSERT_EQ(std::future_status::ready, futures[f].wait_for(5s)) << argument;
            EXPECT_EQ(argument, futures[f++].get().decode<std::string>());
        }
    }
    EXPECT_FALSE(rpc_client_probe::answers_left_to_pass_on(*client));
}

INSTANTIATE_TEST_SUITE_P(Table, RpcOneRead,
                         ::testing::Values(one_read_case{"futures_only", "fff"},
                                           one_read_case{"invoke_callers_only", "wwww"},
                                           one_read_case{"futures_before_an_invoke_caller", "ffwf"},
                                           one_read_case{"invoke_caller_first", "wffw"}),
                         [](const ::testing::TestParamInfo<one_read_case>& info) {
                             return info.param.name;
                         });

// The caller that a read wakes to pass on the others' answers may be giving up at that moment
// (its deadline passing as the read comes): the answers left with it must still reach their
// callers, whether it then gets its own answer or times out.
TEST_F(RpcCallerPath, AnswersLeftWithACallerThatGivesUpStillArrive) {
    rpc_test_server::options silent;
    silent.answering = false;
    rpc_test_server server{silent};
    auto client = connected_client(server);
    constexpr std::size_t short_timeout_ms = 40;
    std::size_t sent = 0;
    for (int round = 0; round < 30; ++round) {
        auto giving_up = std::async(std::launch::async, [&client] {
            try {
                return client->invoke<short_timeout_ms, std::string>("echo", std::string("w"));
            } catch (const kvz::rpc::timeout_error&) {
                return std::string("timed out");
            }
        });
        ASSERT_TRUE(server.wait_for_calls(++sent, 5s));
        std::vector<std::future<kvz::rpc::req_result>> futures;
        for (int i = 0; i < 3; ++i) {
            futures.push_back(client->invoke_async("echo", "f" + std::to_string(i)));
            ASSERT_TRUE(server.wait_for_calls(++sent, 5s));
        }
        // The read comes around the waiting caller's deadline, a little before or after.
        std::this_thread::sleep_for(std::chrono::milliseconds(short_timeout_ms - 6 + round % 12));
        const std::vector<rpc_test_server::frame> calls = server.calls();
        std::string answers;
        for (std::size_t i = calls.size() - 4; i < calls.size(); ++i) {
            answers +=
                rpc_test_server::response_frame(calls[i].header.call_id, 0, calls[i].argument());
        }
        server.send_raw(answers);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(std::future_status::ready, futures[i].wait_for(5s)) << "round " << round;
            EXPECT_EQ("f" + std::to_string(i), futures[i].get().decode<std::string>());
        }
        ASSERT_EQ(std::future_status::ready, giving_up.wait_for(5s));
        const std::string own = giving_up.get();
        EXPECT_TRUE(own == "w" || own == "timed out") << own;
    }
    EXPECT_TRUE(eventually([&] { return rpc_client_probe::pending_calls(*client) == 0; }, 2s));
    EXPECT_FALSE(rpc_client_probe::answers_left_to_pass_on(*client));
}

}  // namespace
