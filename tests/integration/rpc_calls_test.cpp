// The RPC client's call engine against a real loopback server: bytes on the wire, call ids,
// concurrent and out-of-order answers, timeouts, result decoding and the read buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "integration/rpc_test_helpers.h"
#include "rpc/frame_codec.h"
#include "support/bounded_test.h"
#include "support/rpc_client_probe.h"

namespace {

using namespace kvz::test_support;
using kvz::rpc::frame_header;
using kvz::rpc::rpc_client_probe;

class RpcCalls : public kvz::test_support::bounded_test {};

// Catches any byte of the first call frame that differs from the documented example, and a result
// that does not come back decoded.
TEST_F(RpcCalls, FirstGetConfigFrameIsExactOnTheWire) {
    rpc_test_server server;
    auto client = connected_client(server);
    EXPECT_EQ("{}", (client->invoke<5000, std::string>("getConfig", std::string("{}"))));
    const auto calls = server.calls();
    ASSERT_EQ(1u, calls.size());
    const std::string expected(
        "\x27\x00\x00\x00\x04\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00"
        "\x4E\x38\x41\x46\x91\xA2\x7B\x7D",
        24);
    EXPECT_EQ(expected, calls[0].raw);
}

// Catches call ids that do not start at 1 or skip, repeat or reorder.
TEST_F(RpcCalls, CallIdsCountFromOne) {
    rpc_test_server server;
    auto client = connected_client(server);
    for (int i = 1; i <= 10; ++i) {
        EXPECT_EQ(std::to_string(i), (client->invoke<5000, std::string>("op", std::to_string(i))));
    }
    const auto calls = server.calls();
    ASSERT_EQ(10u, calls.size());
    for (std::uint64_t i = 0; i < 10; ++i) {
        EXPECT_EQ(i + 1, calls[i].header.call_id);
        EXPECT_EQ(kvz::rpc::rpc_function_id("op"), calls[i].header.function_id);
    }
}

// Catches answers delivered to the wrong caller when a server answers concurrent calls in reverse.
TEST_F(RpcCalls, OutOfOrderAnswersReachTheirOwnCallers) {
    constexpr int callers = 16;
    rpc_test_server server;
    server.set_handler(rpc_test_server::silent());
    auto client = connected_client(server);
    std::vector<std::future<req_result>> futures(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back(
            [&, i] { futures[i] = client->invoke_async("op", "arg" + std::to_string(i)); });
    }
    for (auto& t : threads) {
        t.join();
    }
    ASSERT_TRUE(server.wait_for_calls(callers, 5s));
    auto calls = server.calls();
    std::reverse(calls.begin(), calls.end());
    for (const auto& call : calls) {
        server.respond(call.header.call_id, 0, "answer-" + call.argument());
    }
    for (int i = 0; i < callers; ++i) {
        const outcome o = outcome_of(futures[i], 5s);
        EXPECT_EQ(outcome_kind::value, o.kind);
        EXPECT_EQ("answer-arg" + std::to_string(i), o.text);
    }
}

// Catches answers lost, swapped or left undelivered when one read brings the answers of many
// blocked callers at once (they are woken partly by the I/O thread, partly by a helper thread),
// also with an answer for an unknown id and a publication among them.
TEST_F(RpcCalls, AnswersArrivingTogetherAllReachTheirBlockedCallers) {
    constexpr int callers = 32;
    rpc_test_server server;
    server.set_handler(rpc_test_server::silent());
    auto client = connected_client(server);
    std::vector<std::string> results(callers);
    std::vector<std::thread> threads;
    for (int i = 0; i < callers; ++i) {
        threads.emplace_back([&, i] {
            try {
                results[i] = client->invoke<5000, std::string>("op", "arg" + std::to_string(i));
            } catch (const std::exception& e) {
                results[i] = std::string("threw: ") + e.what();
            }
        });
    }
    ASSERT_TRUE(server.wait_for_calls(callers, 5s));
    auto calls = server.calls();
    std::reverse(calls.begin(), calls.end());
    std::string together = rpc_test_server::response_frame(9999, 0, "nobody's");
    for (const auto& call : calls) {
        together +=
            rpc_test_server::response_frame(call.header.call_id, 0, "answer-" + call.argument());
        if (call.header.call_id == 16) {
            frame_header publication;
            publication.frame_type = kvz::rpc::frame_type_publication;
            const msgpack::sbuffer body = kvz::rpc::encode_publication(0, "key", "data");
            publication.body_length = static_cast<std::uint32_t>(body.size());
            const auto head = kvz::rpc::encode_header(publication);
            together.append(head.begin(), head.end());
            together.append(body.data(), body.size());
        }
    }
    server.send_raw(together);
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < callers; ++i) {
        EXPECT_EQ("answer-arg" + std::to_string(i), results[i]);
    }
    EXPECT_EQ(0u, rpc_client_probe::pending_calls(*client));
}

// Catches a timeout that fires early or late, that leaves its pending entry behind, or whose late
// answer reaches the next caller.
TEST_F(RpcCalls, TimeoutLeavesNothingAndLateAnswerIsDropped) {
    rpc_test_server server;
    server.set_handler(rpc_test_server::silent());
    auto client = connected_client(server);
    const auto start = std::chrono::steady_clock::now();
    try {
        client->invoke<1000, std::string>("op", std::string("late"));
        ADD_FAILURE() << "no timeout";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ("timeout or deferred", e.what());
    }
    EXPECT_GE(since(start), 1000ms);
    EXPECT_LT(since(start), 10s);
    EXPECT_EQ(0u, rpc_client_probe::pending_calls(*client));

    server.respond(1, 0, "late answer");
    server.set_handler(rpc_test_server::echo());
    EXPECT_EQ("next", (client->invoke<5000, std::string>("op", std::string("next"))));
    EXPECT_TRUE(client->is_connected());
    EXPECT_EQ(1u, server.accepted());
}

// Catches responses with an id that was never issued (or 0) disturbing the link or a caller.
TEST_F(RpcCalls, ResponsesWithUnknownIdsAreDropped) {
    rpc_test_server server;
    server.set_handler(rpc_test_server::silent());
    auto client = connected_client(server);
    auto future = client->invoke_async("op", std::string("x"));
    ASSERT_TRUE(server.wait_for_calls(1, 5s));
    server.respond(0, 0, "heartbeat answer");
    server.respond(999, 0, "never issued");
    server.respond(1, 0, "mine");
    const outcome o = outcome_of(future, 5s);
    EXPECT_EQ(outcome_kind::value, o.kind);
    EXPECT_EQ("mine", o.text);
    EXPECT_EQ(1u, server.accepted());
}

struct answer_case {
    const char* name;
    std::string body;  // the response body the server sends
    outcome_kind kind;
    std::string text;
    friend void PrintTo(const answer_case& c, std::ostream* os) { *os << c.name; }
};

class RpcAnswers : public ::testing::TestWithParam<answer_case> {};

// Catches a result, a server error or an undecodable body reaching the caller as anything other
// than its documented outcome, and an undecodable answer disturbing the link.
TEST_P(RpcAnswers, ReachTheCallerAsDocumented) {
    const auto& c = GetParam();
    rpc_test_server server;
    server.set_handler(rpc_test_server::silent());
    auto client = connected_client(server);
    auto future = client->invoke_async("op", std::string("{}"));
    ASSERT_TRUE(server.wait_for_calls(1, 5s));
    frame_header header;
    header.body_length = static_cast<std::uint32_t>(c.body.size());
    header.call_id = 1;
    server.send_frame(header, c.body);
    const outcome o = outcome_of(future, 5s);
    EXPECT_EQ(c.kind, o.kind) << o.text;
    EXPECT_EQ(c.text, o.text);
    server.set_handler(rpc_test_server::echo());
    EXPECT_EQ("after", (client->invoke<5000, std::string>("op", std::string("after"))));
}

INSTANTIATE_TEST_SUITE_P(
    Table, RpcAnswers,
    ::testing::Values(
        answer_case{"success", std::string("\x92\x00\xA2{}", 5), outcome_kind::value, "{}"},
        answer_case{"server_error", std::string("\x92\x07\xA4oops", 7), outcome_kind::logic_error,
                    "oops"},
        answer_case{"bad_code", std::string("\x92\xA1x\xA0", 4), outcome_kind::invalid_argument,
                    "unpack failed: Args not match!"},
        answer_case{"huge_declared_array", std::string("\xDD\xFF\xFF\xFF\xFF", 5),
                    outcome_kind::invalid_argument, "unpack failed: Args not match!"},
        answer_case{"reserved_byte", std::string("\xC1", 1), outcome_kind::invalid_argument,
                    "unpack failed: Args not match!"}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches a read buffer that does not grow for a long body, shrinks wrongly, or reads a short body
// after a long one from stale bytes; and a body of the largest valid length being refused.
TEST_F(RpcCalls, BodiesOfEverySizeUpToTheLimitArrive) {
    rpc_test_server server;
    auto client = connected_client(server);
    for (std::size_t size : {5000u, 100u, 70000u, 3u, 600000u, 20u}) {
        const std::string text(size, static_cast<char>('a' + size % 26));
        EXPECT_EQ(text, (client->invoke<5000, std::string>("op", text)));
    }
    // [0, str32 of n bytes] is 2 + 5 + n bytes: n = 10,485,752 fills the largest valid body.
    server.set_handler(rpc_test_server::answer(0, std::string(kvz::rpc::max_body_length - 7, 'z')));
    const std::string big = client->invoke<5000, std::string>("op", std::string("{}"));
    EXPECT_EQ(kvz::rpc::max_body_length - 7, big.size());
    EXPECT_TRUE(client->is_connected());
    EXPECT_EQ(1u, server.accepted());
}

struct body_size_case {
    const char* name;
    std::size_t argument_size;
    bool carried;  // whether the link can carry the call
    friend void PrintTo(const body_size_case& c, std::ostream* os) { *os << c.name; }
};

// Answers every call with the length of its body, except the call "waits", which it leaves
// unanswered; closes the connection on a body longer than the link's limit, as the service does.
rpc_test_server::frame_handler limit_enforcing() {
    return [](rpc_test_server& server, const rpc_test_server::frame& f) {
        if (f.body.size() > kvz::rpc::max_body_length) {
            server.close_connections();
        } else if (!f.is_heartbeat() && f.argument() != "waits") {
            server.respond(f.header.call_id, 0, std::to_string(f.body.size()));
        }
    };
}

class RpcBodyLimit : public ::testing::TestWithParam<body_size_case> {};

// Catches a call too long for the link being sent anyway (the peer closes the link and every other
// caller's pending call breaks), failing with anything but a std::length_error that names the
// limit, taking a call id, or the longest body the link carries being refused.
TEST_P(RpcBodyLimit, OnlyTheCallTooLongForTheLinkFails) {
    const auto& c = GetParam();
    rpc_test_server server;
    server.set_handler(limit_enforcing());
    auto client = connected_client(server);
    auto waiting = client->invoke_async("op", std::string("waits"));
    ASSERT_TRUE(server.wait_for_calls(1, 5s));

    const std::string argument(c.argument_size, 'a');
    const std::size_t body_size = 1 + 5 + argument.size();  // array header, str 32 header, text
    if (c.carried) {
        EXPECT_EQ(std::to_string(body_size), (client->invoke<5000, std::string>("op", argument)));
    } else {
        try {
            client->invoke<5000, std::string>("op", argument);
            ADD_FAILURE() << "a call of " << body_size << " body bytes was accepted";
        } catch (const std::length_error& e) {
            EXPECT_EQ("call body of " + std::to_string(body_size) +
                          " bytes exceeds the link's limit of 10485759 bytes",
                      e.what());
        }
    }

    server.respond(1, 0, "still answered");
    const outcome o = outcome_of(waiting, 5s);
    EXPECT_EQ(outcome_kind::value, o.kind) << o.text;
    EXPECT_EQ("still answered", o.text);
    EXPECT_EQ("6", (client->invoke<5000, std::string>("op", std::string("next"))));
    const auto calls = server.calls();
    const std::uint64_t expected_calls = c.carried ? 3 : 2;
    ASSERT_EQ(expected_calls, calls.size());
    EXPECT_EQ(expected_calls, calls.back().header.call_id);  // a refused call takes no id
    EXPECT_TRUE(client->is_connected());
    EXPECT_EQ(1u, server.accepted());
}

// The body is the argument plus 6 bytes of headers: an argument under 10 MiB may be too long.
INSTANTIATE_TEST_SUITE_P(
    Table, RpcBodyLimit,
    ::testing::Values(body_size_case{"longest_body", kvz::rpc::max_body_length - 6, true},
                      body_size_case{"one_byte_over", kvz::rpc::max_body_length - 5, false},
                      body_size_case{"sixteen_mib", 16u * 1024 * 1024, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches a publication (decodable or not) being taken for a response, ending the read loop, or
// taking the link down.
TEST_F(RpcCalls, PublicationsAreDiscardedAndReadingGoesOn) {
    rpc_test_server server;
    server.set_handler(rpc_test_server::silent());
    auto client = connected_client(server);
    auto future = client->invoke_async("op", std::string("x"));
    ASSERT_TRUE(server.wait_for_calls(1, 5s));
    server.send_publication(0, "topic", "data");
    frame_header undecodable;
    undecodable.frame_type = kvz::rpc::frame_type_publication;
    undecodable.body_length = 1;
    undecodable.call_id = 1;
    server.send_frame(undecodable, std::string("\xC1", 1));
    server.respond(1, 0, "answer");
    const outcome o = outcome_of(future, 5s);
    EXPECT_EQ(outcome_kind::value, o.kind);
    EXPECT_EQ("answer", o.text);
    EXPECT_TRUE(client->is_connected());
    EXPECT_EQ(1u, server.accepted());
}

// Catches frames that interleave or lose their order while one large frame is being written and
// other threads queue theirs.
TEST_F(RpcCalls, FramesGoOutWholeWhileALargeOneIsWritten) {
    rpc_test_server server;
    auto client = connected_client(server);
    const std::string large(8 * 1024 * 1024, 'L');
    auto large_call = client->invoke_async("op", large);
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string arg = std::to_string(t) + ":" + std::to_string(i);
                if (client->invoke<5000, std::string>("op", arg) == arg) {
                    ++answered;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(100, answered.load());
    EXPECT_EQ(large, outcome_of(large_call, 5s).text);
    // Each thread's calls arrive in the order that thread made them.
    std::vector<int> next(4, 0);
    for (const auto& call : server.calls()) {
        const std::string arg = call.argument();
        if (arg.size() < 8) {
            const int t = arg[0] - '0';
            EXPECT_EQ(std::to_string(t) + ":" + std::to_string(next[t]), arg);
            ++next[t];
        }
    }
    EXPECT_EQ(1u, server.accepted());
}

struct throwing_argument {};

}  // namespace

namespace msgpack {
MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS) {
    namespace adaptor {
    // An argument whose packing always fails, as a packer running out of memory would.
    template <>
    struct pack<throwing_argument> {
        template <typename Stream>
        packer<Stream>& operator()(packer<Stream>&, const throwing_argument&) const {
            throw std::runtime_error("cannot pack");
        }
    };
    }  // namespace adaptor
}
}  // namespace msgpack

namespace {

// Catches a packing failure that takes a call id, leaves an entry behind or queues a frame.
TEST_F(RpcCalls, PackingFailureTakesNoIdAndLeavesNothing) {
    rpc_test_server server;
    auto client = connected_client(server);
    EXPECT_THROW((client->invoke<5000, std::string>("op", throwing_argument{})),
                 std::runtime_error);
    EXPECT_EQ(0u, rpc_client_probe::pending_calls(*client));
    EXPECT_EQ("x", (client->invoke<5000, std::string>("op", std::string("x"))));
    ASSERT_EQ(1u, server.calls().size());
    EXPECT_EQ(1u, server.calls()[0].header.call_id);
}

}  // namespace
