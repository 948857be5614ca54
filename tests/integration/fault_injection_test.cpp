// Faults under load: 32 threads keep calling through the plugin's three front ends while the RPC
// server, at random but seeded moments, stalls, answers out of order, closes the connection, sends
// garbage or a bad header, or stops listening and comes back. Every call must end within its
// timeout plus a slack with its own answer or a specified exception; after the faults stop, every
// call must succeed again within 3 s; no call may reach the RPC of another name.
//
// Environment: MRP_FAULT_SECONDS (length of the fault phase; default 20, or 8 under a sanitizer)
// and MRP_FAULT_SEED (default 20240607) replay or lengthen a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "fault_injection/load_callers.h"
#include "kvz/MqttClient.h"
#include "kvz/WebApiBasic.h"
#include "pluginmrp/PluginMissionReplay.h"
#include "rpc/frame_codec.h"
#include "support/rpc_test_server.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using kvz::test_support::load_callers;
using kvz::test_support::rpc_test_server;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

constexpr std::size_t caller_threads = 32;
constexpr auto recovery = 3000ms;
constexpr auto checked_after_recovery = 2000ms;
// Scheduling on a shared, loaded machine (and a sanitizer's slowdown) on top of the call timeout.
constexpr auto slack = sanitized ? 4000ms : 2000ms;

unsigned long setting(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoul(text, nullptr, 10) : fallback;
}

enum fault_kind { stall, out_of_order, close_link, garbage, bad_header, outage, fault_kinds };
constexpr std::array<const char*, fault_kinds> fault_names = {
    "stall", "out of order", "close", "garbage", "bad header", "stop listening"};

// Random bytes whose first 20, read as a header, declare a body length the client must reject. A
// run of bytes that happens to look like a valid header cannot be told from a frame by any client
// of this protocol (the header carries no check value), so it is not what this fault exercises.
std::string garbage_bytes(std::mt19937& random) {
    std::string bytes(20 + random() % 180, '\0');
    for (;;) {
        for (char& c : bytes) {
            c = static_cast<char>(random());
        }
        const kvz::rpc::parsed_frame frame =
            kvz::rpc::parse_frame(bytes.data(), bytes.size(), kvz::rpc::client_frame_rules);
        if (frame.status == kvz::rpc::frame_status::bad_length) {
            return bytes;
        }
    }
}

std::string bad_header_bytes(std::mt19937& random) {
    switch (random() % 3) {
        case 0:
            return rpc_test_server::header_only(0, 0, 1);
        case 1:
            return rpc_test_server::header_only(0, kvz::rpc::body_length_limit, 1);
        default:
            return rpc_test_server::header_only(2, 3, 1) + "\x91\x00\x00";
    }
}

// How the test server answers: every call with [0, its argument] (so each answer can be told apart
// by the caller that made the call) on the connection it came in on, at once or, while shuffled,
// each after its own random delay (out of order). Counts the calls whose function id does not
// belong to the RPC name their argument names in "op". The handlers run on the server's thread.
class fault_answers {
  public:
    explicit fault_answers(std::uint32_t seed) : random(seed) {}

    rpc_test_server::frame_handler handler(bool shuffled) {
        return [this, shuffled](rpc_test_server& server, const rpc_test_server::frame& f) {
            if (f.header.call_id != 0) {
                answer(server, f, shuffled);
            }
        };
    }

    std::uint64_t misrouted() const { return misrouted_count.load(); }

  private:
    // The RPC name that a test call carries in its argument as "op":"<name>".
    static std::string named_operation(const std::string& argument) {
        const std::string key = "\"op\":\"";
        const std::size_t at = argument.find(key);
        if (at == std::string::npos) {
            return {};
        }
        const std::size_t begin = at + key.size();
        const std::size_t end = argument.find('"', begin);
        return end == std::string::npos ? std::string() : argument.substr(begin, end - begin);
    }

    void answer(rpc_test_server& server, const rpc_test_server::frame& call, bool shuffled) {
        std::string argument;
        try {
            argument = kvz::rpc::decode_call_argument(call.body.data(), call.body.size());
        } catch (const std::invalid_argument&) {
            ++misrouted_count;
            return;
        }
        if (kvz::rpc::rpc_function_id(named_operation(argument)) != call.header.function_id) {
            ++misrouted_count;
        }
        if (shuffled) {
            server.reply_later(call, 0, argument, std::chrono::milliseconds(random() % 40));
        } else {
            server.reply(call, 0, argument);
        }
    }

    std::mt19937 random;  // server thread only
    std::atomic<std::uint64_t> misrouted_count{0};
};

std::chrono::milliseconds between(std::mt19937& random, int low, int high) {
    return std::chrono::milliseconds(low + static_cast<int>(random() % (high - low + 1)));
}

// Injects one fault; those that last a while end before this returns. A long stall outlasts the
// call timeout, so calls time out and their late answers arrive after they were given up.
void inject(rpc_test_server& server, fault_answers& answers, fault_kind kind, bool long_stall,
            std::mt19937& random) {
    switch (kind) {
        case stall:
            server.set_stalled(true);
            std::this_thread::sleep_for(long_stall ? between(random, 5200, 6500)
                                                   : between(random, 300, 2000));
            server.set_stalled(false);
            break;
        case out_of_order:
            server.set_handler(answers.handler(true));
            std::this_thread::sleep_for(between(random, 500, 2000));
            server.set_handler(answers.handler(false));
            break;
        case close_link:
            server.close_connections();
            break;
        case garbage:
            server.send_raw(garbage_bytes(random));
            break;
        case bad_header:
            server.send_raw(bad_header_bytes(random));
            break;
        case outage:
            server.stop_listening();
            server.close_connections();
            std::this_thread::sleep_for(between(random, 500, 3000));
            server.start_listening();
            break;
        default:
            break;
    }
}

class FaultInjection : public ::testing::Test {
  protected:
    void SetUp() override {
        server.set_handler(answers.handler(false));
        plugin->start(routes, mqtt, "127.0.0.1", server.port());
    }
    void TearDown() override {
        const auto stopping = clock_type::now();
        plugin->stop();
        EXPECT_LT(clock_type::now() - stopping, 3s) << "stop blocked";
    }

    const std::uint32_t seed = static_cast<std::uint32_t>(setting("MRP_FAULT_SEED", 20240607));
    const std::chrono::seconds fault_phase{setting("MRP_FAULT_SECONDS", sanitized ? 8 : 20)};
    fault_answers answers{seed};
    // Without recording, so that its memory stays flat under any load.
    rpc_test_server server{rpc_test_server::unrecorded()};
    std::shared_ptr<kvz::WebApiBasic> routes = std::make_shared<kvz::WebApiBasic>();
    std::shared_ptr<kvz::MqttClient> mqtt = std::make_shared<kvz::MqttClient>();
    std::shared_ptr<kvz::PluginMissionReplay> plugin = kvz::PluginMissionReplay::createInstance();
    std::array<int, fault_kinds> injected{};
};

// Catches a call that hangs past its timeout, fails with an unspecified exception, receives
// another call's answer or reaches another RPC under link faults, and a link that does not heal
// once they stop.
TEST_F(FaultInjection, EveryCallEndsInTimeWithItsOwnAnswerAndTheLinkHeals) {
    std::cout << "fault injection: seed " << seed << ", " << fault_phase.count() << " s of faults, "
              << caller_threads << " callers" << std::endl;
    load_callers callers(*plugin, *routes, *mqtt, slack, recovery);
    callers.start(caller_threads, seed);

    // The faults come in rounds, each kind once per round in a seeded order, for at least one
    // round; the stall of every other round is a long one.
    std::mt19937 random(seed);
    std::array<fault_kind, fault_kinds> round{stall,   out_of_order, close_link,
                                              garbage, bad_header,   outage};
    const auto end = clock_type::now() + fault_phase;
    for (std::size_t i = 0; i < fault_kinds || clock_type::now() < end; ++i) {
        if (i % fault_kinds == 0) {
            std::shuffle(round.begin(), round.end(), random);
        }
        std::this_thread::sleep_for(between(random, 100, 800));
        const bool long_stall = (i / fault_kinds) % 2 == 0;
        inject(server, answers, round[i % fault_kinds], long_stall, random);
        ++injected[round[i % fault_kinds]];
    }
    callers.heal();
    std::this_thread::sleep_for(recovery + checked_after_recovery);
    callers.stop();

    const load_callers::totals t = callers.tally();
    std::cout << "calls " << t.calls << ": answered " << t.answered << ", timed out " << t.timed_out
              << ", broken promise " << t.broken << ", other failures " << t.other_failures
              << "; checked after recovery " << t.checked_after_heal << "\nfaults injected:";
    for (int k = 0; k < fault_kinds; ++k) {
        std::cout << " " << fault_names[k] << " " << injected[k] << ";";
    }
    std::cout << std::endl;

    for (const std::string& v : callers.violations()) {
        ADD_FAILURE() << v;
    }
    EXPECT_EQ(0u, answers.misrouted()) << "calls reached the RPC of another name";
    EXPECT_GT(t.checked_after_heal, 0u) << "no call ran after the recovery period";
}

}  // namespace
