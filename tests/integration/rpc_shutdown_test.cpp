// Shutting the RPC client down: waiting calls fail at once, nothing hangs whatever the network
// does, and a shut-down client refuses calls at once while it lives on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "integration/rpc_test_helpers.h"
#include "support/bounded_test.h"
#include "support/loopback_port.h"

namespace {

using namespace kvz::test_support;

class RpcShutdown : public kvz::test_support::bounded_test {};

// Catches waiting calls that are left to their timeout when the client is destroyed.
TEST_F(RpcShutdown, DestructionFailsWaitingCallsAtOnce) {
    rpc_test_server server;
    server.set_handler(rpc_test_server::silent());
    auto client = connected_client(server);
    std::vector<std::future<req_result>> calls;
    for (int i = 0; i < 4; ++i) {
        calls.push_back(client->invoke_async("op", std::string("waits")));
    }
    ASSERT_TRUE(server.wait_for_calls(4, 5s));
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    for (auto& call : calls) {
        expect_broken_promise(call, 1s);
    }
    EXPECT_LT(since(start), 2s);
}

// Catches shutdown() that lets callers inside invoke hang, touch freed state or see anything but
// their answer or "broken promise", and a closed client that does not refuse later calls at once.
TEST_F(RpcShutdown, ShutdownWhileCallersAreInsideInvoke) {
    rpc_test_server server;
    server.set_handler(rpc_test_server::echo_after(20ms));
    auto client = connected_client(server);
    std::atomic<int> wrong{0};
    std::atomic<int> broken{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t, c = client] {
            for (int i = 0; i < 1000; ++i) {
                const std::string arg = std::to_string(t) + "/" + std::to_string(i);
                try {
                    wrong += c->invoke<5000, std::string>("op", arg) == arg ? 0 : 1;
                } catch (const std::future_error& e) {
                    const bool ok = e.code() == std::future_errc::broken_promise;
                    wrong += ok ? 0 : 1;
                    broken += ok ? 1 : 0;
                    if (broken.load() > 16) {
                        return;
                    }
                } catch (...) {
                    ++wrong;
                }
            }
        });
    }
    std::this_thread::sleep_for(300ms);
    const auto start = std::chrono::steady_clock::now();
    client->shutdown();
    for (auto& t : callers) {
        t.join();
    }
    EXPECT_LT(since(start), 3s);
    EXPECT_EQ(0, wrong.load());
    EXPECT_FALSE(client->is_connected());

    client->shutdown();  // idempotent
    auto later = client->invoke_async("op", std::string("after"));
    expect_broken_promise(later, 100ms);
    EXPECT_FALSE(client->connect_to(server.host(), server.port(), 1));
    client->start_heartbeat(1);
}

// Catches shutdown() that leaves a caller sleeping on the socket for its own answer until its
// timeout, or that closes the descriptor under it.
TEST_F(RpcShutdown, ShutdownWakesACallerReadingItsOwnAnswer) {
    rpc_test_server server;
    server.set_handler(rpc_test_server::silent());
    auto client = connected_client(server);
    std::atomic<bool> broken{false};
    std::thread caller([&, c = client] {
        try {
            c->invoke<5000, std::string>("op", std::string("waits"));
        } catch (const std::future_error& e) {
            broken = e.code() == std::future_errc::broken_promise;
        }
    });
    ASSERT_TRUE(server.wait_for_calls(1, 5s));
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    client->shutdown();
    caller.join();
    EXPECT_LT(since(start), 2s);
    EXPECT_TRUE(broken.load());
}

// Catches destruction that waits out a reconnection pause or more.
TEST_F(RpcShutdown, DestructionDuringAReconnectionPauseReturnsPromptly) {
    rpc_test_server server;
    auto client = connected_client(server);
    ASSERT_TRUE(server.wait_for_accepted(1, 5s));
    server.stop_listening();
    server.close_connections();
    ASSERT_TRUE(eventually([&] { return !client->is_connected(); }, 5s));
    std::this_thread::sleep_for(200ms);  // inside the pause before the next attempt
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(since(start), 1500ms);
}

// Catches a shutdown that leaves a connect to a silent peer in flight, which would hold the I/O
// thread (and the destructor) until the operating system gives the connect up.
TEST_F(RpcShutdown, DestructionCancelsAConnectToASilentPeer) {
    kvz::test_support::unanswered_port silent;
    auto client = std::make_shared<rpc_client>();
    client->set_auto_reconnect();
    EXPECT_FALSE(client->connect_to("127.0.0.1", silent.port(), 1));
    const auto start = std::chrono::steady_clock::now();
    client.reset();
    EXPECT_LT(since(start), 1500ms);
}

}  // namespace
