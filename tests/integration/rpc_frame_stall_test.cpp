// The client against a real loopback peer that stops in the middle of a frame (a header or a body
// partly sent, then nothing, with the connection kept open): the link goes down after the frame's
// progress timeout, whoever was reading, and reconnects.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "rpc/link_observer.h"
#include "rpc/link_times.h"
#include "rpc_test_helpers.h"
#include "support/bounded_test.h"

namespace {

using namespace kvz::test_support;

struct frame_stall_case {
    const char* name;
    bool in_body;       // false: 7 of the header's 20 bytes; true: 1 MiB of a declared 9 MiB body
    bool caller_reads;  // the caller alone reads for itself (a long timeout), else the I/O thread
};

void PrintTo(const frame_stall_case& c, std::ostream* os) {
    *os << c.name;
}

class RpcFrameStall : public bounded_test, public ::testing::WithParamInterface<frame_stall_case> {
  protected:
    RpcFrameStall() : bounded_test(std::chrono::seconds(60)) {}
};

// Keeps why the link last went down.
class down_reason : public kvz::rpc::link_observer {
  public:
    void on_link_up(bool) override {}
    void on_link_down(const std::string& reason, std::size_t) override {
        std::lock_guard<std::mutex> lock(mutex);
        last = reason;
    }
    void on_attempt_failed(const std::string&) override {}
    std::string last_reason() {
        std::lock_guard<std::mutex> lock(mutex);
        return last;
    }

  private:
    std::mutex mutex;
    std::string last;
};

// A bound far beyond the frame's progress timeout, so that only the link going down can end the
// call in time.
constexpr std::size_t long_timeout_ms = 30000;

std::future<outcome> stalled_call(rpc_client& client, bool caller_reads) {
    if (caller_reads) {
        return std::async(std::launch::async, [&client] {
            try {
                return outcome{outcome_kind::value,
                               client.invoke<long_timeout_ms, std::string>("echo", "stalled")};
            } catch (const std::future_error& e) {
                const bool broken = e.code() == std::future_errc::broken_promise;
                return outcome{broken ? outcome_kind::broken_promise : outcome_kind::other,
                               e.what()};
            } catch (const std::exception& e) {
                return outcome{outcome_kind::other, e.what()};
            }
        });
    }
    auto future = std::make_shared<std::future<req_result>>(
        client.invoke_async("echo", std::string("stalled")));
    return std::async(std::launch::async, [future] {
        return outcome_of(*future, std::chrono::milliseconds(long_timeout_ms));
    });
}

// Catches a frame that stops half-way holding the read side for ever: its pending call fails with
// "broken promise" about the progress timeout after the last byte came (not at once, not at its own
// timeout), the link goes down saying why and reconnects, and a later call is answered on the new
// link.
TEST_P(RpcFrameStall, TakesTheLinkDownAndReconnects) {
    const frame_stall_case& c = GetParam();
    rpc_test_server::options silent;
    silent.answering = false;
    rpc_test_server server{silent};
    auto client = std::make_shared<rpc_client>();
    auto observer = std::make_shared<down_reason>();
    client->set_link_observer(observer);
    client->set_auto_reconnect();
    ASSERT_TRUE(client->connect_to(server.host(), server.port(), 5));
    ASSERT_TRUE(server.wait_for_accepted(1, 5s));

    std::future<outcome> call = stalled_call(*client, c.caller_reads);
    ASSERT_TRUE(server.wait_for_calls(1, 5s));
    const rpc_test_server::frame request = server.calls().front();
    const auto stalled_at = std::chrono::steady_clock::now();
    if (c.in_body) {
        server.send_response(request, std::string(1024 * 1024, 'b'), 9 * 1024 * 1024);
    } else {
        server.send_raw(
            rpc_test_server::response_frame(request.header.call_id, 0, "stalled").substr(0, 7));
    }

    ASSERT_EQ(std::future_status::ready, call.wait_for(25s)) << "the link never went down";
    const auto failed_after = since(stalled_at);
    const outcome o = call.get();
    EXPECT_EQ(outcome_kind::broken_promise, o.kind) << o.text;
    const auto progress_timeout =
        std::chrono::duration_cast<std::chrono::milliseconds>(kvz::rpc::frame_progress_timeout);
    EXPECT_GE(failed_after, progress_timeout - 2s);
    EXPECT_LE(failed_after, progress_timeout + 8s);

    // The calls fail as the link goes down, a moment before the observer hears why.
    const std::string reason = "frame made no progress for 10 s";
    EXPECT_TRUE(eventually([&] { return observer->last_reason() == reason; }, 5s))
        << "went down with \"" << observer->last_reason() << "\"";
    ASSERT_TRUE(server.wait_for_accepted(2, 10s));
    server.set_handler(rpc_test_server::echo());
    ASSERT_TRUE(eventually([&] { return client->is_connected(); }, 10s));
    EXPECT_EQ("after", (client->invoke<5000, std::string>("echo", std::string("after"))));
}

INSTANTIATE_TEST_SUITE_P(Frames, RpcFrameStall,
                         ::testing::Values(frame_stall_case{"HeaderIoThreadReads", false, false},
                                           frame_stall_case{"HeaderCallerReads", false, true},
                                           frame_stall_case{"BodyIoThreadReads", true, false},
                                           frame_stall_case{"BodyCallerReads", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
