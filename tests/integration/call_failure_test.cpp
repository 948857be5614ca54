// What a failed call means, from calls that really fail against a loopback RPC server: the kind
// that rpc::classify_call_failure reads from the RPC client's exception, and what the plugin's
// metrics and the host's HTTP answer make of that kind. Each failure is a class of its own that
// carries its kind, derived from the standard type callers catch; a standard exception thrown
// elsewhere is none of them.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <msgpack.hpp>
#include <stdexcept>
#include <string>

#include "host/http/FailedCallAnswer.h"
#include "pluginmrp/RpcClientNullError.h"
#include "rpc/call_failure.h"
#include "rpc/frame_codec.h"
#include "rpc/link_times.h"
#include "rpc_test_helpers.h"
#include "support/bounded_test.h"

namespace {

// An argument whose packing always fails, as a packer running out of memory would.
struct unpackable_argument {};

}  // namespace

namespace msgpack {
MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS) {
    namespace adaptor {
    template <>
    struct pack<unpackable_argument> {
        template <typename Stream>
        packer<Stream>& operator()(packer<Stream>&, const unpackable_argument&) const {
            throw std::runtime_error("cannot pack");
        }
    };
    }  // namespace adaptor
}
}  // namespace msgpack

namespace {

using namespace kvz::test_support;
using kvz::rpc::call_failure;

// Short, so that the call that gets no answer fails soon; the others get the usual timeout, as
// their answers must not be taken for timeouts on a slow machine.
constexpr std::size_t kShortTimeoutMs = 200;

enum class Argument { json, tooLarge, unpackable };

// What the metrics count a failure as.
std::string outcomeOf(const std::exception_ptr& failure) {
    return kvz::rpc::call_outcome_labels
        [kvz::rpc::meaning_of(kvz::rpc::classify_call_failure(failure)).outcome];
}

// The standard type that callers catch, and its what() text, as they were before the failures
// had classes of their own.
template <typename Standard>
std::string standardText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Standard& e) {
        return e.what();
    } catch (...) {
        return "not caught as the standard type";
    }
}

struct FailureCase {
    const char* name;
    rpc_test_server::frame_handler peer;
    Argument argument;
    bool shutDownFirst;  // the client is shut down before the call (or: the link is down)
    bool noAnswer;       // the call waits with the short timeout
    call_failure failure;
    const char* outcome;  // the metrics' label
    int status;           // the host's HTTP status
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

const FailureCase kCases[] = {
    {"NoAnswer", rpc_test_server::silent(), Argument::json, false, true, call_failure::timeout,
     "timeout", 504},
    {"LinkTakenDownWhileWaiting",
     [](rpc_test_server& s, const rpc_test_server::frame&) { s.close_connections(); },
     Argument::json, false, false, call_failure::link_down, "link_down", 503},
    {"ClientShutDown", rpc_test_server::echo(), Argument::json, true, false,
     call_failure::link_down, "link_down", 503},
    {"LinkDownBeforeTheCall", rpc_test_server::echo(), Argument::json, true, false,
     call_failure::link_down, "link_down", 503},
    {"ErrorAnswer", rpc_test_server::answer(4, "mrpGetPlanInfo: no plan"), Argument::json, false,
     false, call_failure::service_error, "service_error", 502},
    {"AnswerCutShort",
     [](rpc_test_server& s, const rpc_test_server::frame& f) {
         s.send_response(f, std::string(10, 'x'), 100);
         s.close_connections();
     },
     Argument::json, false, false, call_failure::service_error, "service_error", 502},
    {"UndecodableAnswer",
     [](rpc_test_server& s, const rpc_test_server::frame& f) { s.send_response(f, "\xc1", 1); },
     Argument::json, false, false, call_failure::undecodable, "service_error", 502},
    {"ArgumentTooLarge", rpc_test_server::echo(), Argument::tooLarge, false, false,
     call_failure::too_large, "too_large", 413},
    {"ArgumentCannotBePacked", rpc_test_server::echo(), Argument::unpackable, false, false,
     call_failure::other, "other", 502},
};

template <std::size_t TIMEOUT_MS>
std::exception_ptr failureOf(rpc_client& client, Argument argument) {
    try {
        switch (argument) {
            case Argument::json:
                client.invoke<TIMEOUT_MS, std::string>("op", std::string("{}"));
                break;
            case Argument::tooLarge:
                client.invoke<TIMEOUT_MS, std::string>(
                    "op", std::string(kvz::rpc::max_body_length + 1, 'a'));
                break;
            case Argument::unpackable:
                client.invoke<TIMEOUT_MS, std::string>("op", unpackable_argument{});
                break;
        }
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

class CallFailure : public bounded_test, public ::testing::WithParamInterface<FailureCase> {};

// Catches a failure taken for another kind (a timeout or an undecodable answer taken for a
// service error because std::logic_error was tested first), and a metrics outcome or an HTTP
// status that does not follow the kind.
TEST_P(CallFailure, IsToldApartByWhatTheClientThrew) {
    const FailureCase& c = GetParam();
    rpc_test_server server;
    server.set_handler(c.peer);
    auto client = connected_client(server);
    ::testing::internal::CaptureStdout();  // the client's line for a link that went down
    const bool linkDownFirst = std::string(c.name) == "LinkDownBeforeTheCall";
    if (c.shutDownFirst && !linkDownFirst) {
        client->shutdown();
    } else if (linkDownFirst) {
        server.stop_listening();
        server.close_connections();
        ASSERT_TRUE(eventually([&] { return client->stats().attempts_failed >= 1; }, 10s));
    }
    const std::exception_ptr failure =
        c.noAnswer ? failureOf<kShortTimeoutMs>(*client, c.argument)
                   : failureOf<kvz::rpc::call_timeout_ms>(*client, c.argument);
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(failure) << "the call did not fail";

    EXPECT_EQ(c.failure, kvz::rpc::classify_call_failure(failure));
    EXPECT_EQ(c.outcome, outcomeOf(failure));
    const kvz::host::FailedCallAnswer answer = kvz::host::FailedCallAnswer::of(failure);
    EXPECT_EQ(c.status, answer.status);
    EXPECT_EQ(c.failure == call_failure::link_down ? 1 : 0, answer.retryAfter.count());
    if (c.failure == call_failure::link_down) {
        EXPECT_EQ("std::future_error: Broken promise", standardText<std::future_error>(failure));
        EXPECT_EQ(0u, answer.message.find("sma micro service unavailable: link down"))
            << answer.message;
        EXPECT_EQ(std::string::npos, answer.message.find("std::")) << answer.message;
    }
    if (std::string(c.name) == "ClientShutDown") {
        EXPECT_EQ("sma micro service unavailable: link down (the client was shut down)",
                  answer.message);
    }
    if (std::string(c.name) == "LinkDownBeforeTheCall") {
        EXPECT_EQ("sma micro service unavailable: link down (Connection refused)", answer.message);
    }
    if (c.failure == call_failure::timeout) {
        EXPECT_EQ("timeout or deferred", standardText<std::out_of_range>(failure));
    }
    if (c.failure == call_failure::undecodable) {
        EXPECT_EQ("unpack failed: Args not match!", standardText<std::invalid_argument>(failure));
    }
    if (c.failure == call_failure::service_error && std::string(c.name) == "ErrorAnswer") {
        EXPECT_EQ("mrpGetPlanInfo: no plan", standardText<std::logic_error>(failure));
    }
    if (c.failure == call_failure::too_large) {
        EXPECT_NE("not caught as the standard type", standardText<std::length_error>(failure));
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, CallFailure, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ElsewhereCase {
    const char* name;
    std::exception_ptr failure;
    call_failure kind;
    const char* outcome;
    int status;
    const char* message;
    friend void PrintTo(const ElsewhereCase& c, std::ostream* os) { *os << c.name; }
};

const ElsewhereCase kElsewhere[] = {
    {"NoClient", std::make_exception_ptr(kvz::RpcClientNullError()), call_failure::no_client,
     "link_down", 503, "sma micro service unavailable: link down (rpc client is null)"},
    {"LogicError", std::make_exception_ptr(std::logic_error("bad state")), call_failure::other,
     "other", 502, "bad state"},
    {"OutOfRange", std::make_exception_ptr(std::out_of_range("map::at")), call_failure::other,
     "other", 502, "map::at"},
    {"FutureError", std::make_exception_ptr(std::future_error(std::future_errc::no_state)),
     call_failure::other, "other", 502, "std::future_error: No associated state"},
};

class FailureElsewhere : public ::testing::TestWithParam<ElsewhereCase> {};

// Catches a standard exception thrown outside the link taken for one of the link's failures (a
// std::logic_error counted as a service error, a std::out_of_range answered 504), and a stopped
// plugin counted as a link that is down but answered 502.
TEST_P(FailureElsewhere, IsToldByItsKindAlone) {
    const ElsewhereCase& c = GetParam();
    EXPECT_EQ(c.kind, kvz::rpc::classify_call_failure(c.failure));
    EXPECT_EQ(c.outcome, outcomeOf(c.failure));
    const kvz::host::FailedCallAnswer answer = kvz::host::FailedCallAnswer::of(c.failure);
    EXPECT_EQ(c.status, answer.status);
    EXPECT_EQ(c.status == 503 ? 1 : 0, answer.retryAfter.count());
    EXPECT_EQ(c.message, answer.message);
}

INSTANTIATE_TEST_SUITE_P(Thrown, FailureElsewhere, ::testing::ValuesIn(kElsewhere),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
