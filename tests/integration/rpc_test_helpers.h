#pragma once

// Helpers shared by the RPC client's integration tests.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "rpc/rpc_client.h"
#include "support/eventually.h"
#include "support/rpc_test_server.h"

namespace kvz::test_support {

using namespace std::chrono_literals;
using kvz::rpc::req_result;
using kvz::rpc::rpc_client;
using kvz::test_support::rpc_test_server;

// A client connected to `server`, with automatic reconnection unless told otherwise.
inline std::shared_ptr<rpc_client> connected_client(rpc_test_server& server,
                                                    bool auto_reconnect = true) {
    auto client = std::make_shared<rpc_client>();
    if (auto_reconnect) {
        client->set_auto_reconnect();
    }
    EXPECT_TRUE(client->connect_to(server.host(), server.port(), 5));
    // The client may be up before the server's accept ran; actions on the server's newest
    // connection need that connection to exist.
    EXPECT_TRUE(server.wait_for_accepted(1, 5s));
    return client;
}

enum class outcome_kind { value, broken_promise, not_ready, logic_error, invalid_argument, other };

struct outcome {
    outcome_kind kind;
    std::string text;  // the value, or the exception's message
};

// How a call ended for its caller, waiting at most `within` for it to end.
inline outcome outcome_of(std::future<req_result>& future, std::chrono::milliseconds within) {
    if (future.wait_for(within) != std::future_status::ready) {
        return {outcome_kind::not_ready, ""};
    }
    try {
        return {outcome_kind::value, future.get().decode<std::string>()};
    } catch (const std::future_error& e) {
        const bool broken = e.code() == std::future_errc::broken_promise;
        return {broken ? outcome_kind::broken_promise : outcome_kind::other, e.what()};
    } catch (const std::invalid_argument& e) {
        return {outcome_kind::invalid_argument, e.what()};
    } catch (const std::logic_error& e) {
        return {outcome_kind::logic_error, e.what()};
    } catch (const std::exception& e) {
        return {outcome_kind::other, e.what()};
    }
}

// The standard broken-promise error, as libstdc++ words it.
inline void expect_broken_promise(std::future<req_result>& future,
                                  std::chrono::milliseconds within) {
    const outcome o = outcome_of(future, within);
    EXPECT_EQ(outcome_kind::broken_promise, o.kind) << o.text;
    if (o.kind == outcome_kind::broken_promise) {
        EXPECT_EQ("std::future_error: Broken promise", o.text);
    }
}

inline std::chrono::milliseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

}  // namespace kvz::test_support
