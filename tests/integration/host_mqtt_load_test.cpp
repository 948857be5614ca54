// MQTT commands through Debian's mosquitto to mukvz-host, whose SMA micro service is a scripted RPC
// peer that answers late or not at all: a burst is carried out at once, not a few at a time; a
// command that could not be handed over in time is dropped and counted, never forwarded late; a
// stop publishes the replies of the commands in flight.
#include <Poco/JSON/Object.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/FrontEnds.h"
#include "e2e/HostProcess.h"
#include "e2e/MosquittoBroker.h"
#include "e2e/MqttProbe.h"
#include "host/mqtt/PahoTransport.h"
#include "rpc/link_times.h"
#include "support/rpc_test_server.h"

namespace {

using namespace std::chrono_literals;
using namespace kvz::test_support;
using Clock = std::chrono::steady_clock;
using kvz::host::PahoTransport;

std::string mission(std::size_t n) {
    return "mission-" + std::to_string(n);
}

// Collects responses into `replies` (mission id to how many came) until `distinct` missions have
// one, at most `timeout`; whether they did.
bool collectReplies(MqttProbe& probe, std::map<std::string, int>& replies, std::size_t distinct,
                    std::chrono::milliseconds timeout) {
    if (replies.size() >= distinct) {
        return true;
    }
    return probe
        .waitFor(
            [&](const MqttProbe::Message& message) {
                if (const auto id = responseMission(message)) {
                    ++replies[*id];
                }
                return replies.size() >= distinct;
            },
            timeout)
        .has_value();
}

// The broker, the host on it and on the given RPC peer, and the test's probe on the command topic.
class MqttLoad : public ::testing::Test {
  protected:
    void startHost(const rpc_test_server& service) {
        host = std::make_unique<HostProcess>(std::vector<std::string>{
            "--sma", "127.0.0.1:" + std::to_string(service.port()), "--mqtt", broker.uri()});
        ASSERT_TRUE(host->logged(std::regex("mqtt connected to .*, 2 topics subscribed$"), 20s))
            << host->transcript();
        probe = std::make_unique<MqttProbe>(broker.uri());
        probe->subscribe(kCommandTopic);
    }
    void TearDown() override {
        if (HasFailure() && host) {
            std::cerr << host->transcript();
        }
    }

    MosquittoBroker broker;
    std::unique_ptr<HostProcess> host;
    std::unique_ptr<MqttProbe> probe;
};

// Catches commands that wait for a few delivery threads: 40 commands to a service that answers
// each call after 2 s were answered from 2 s to 20 s after they were sent with four threads.
TEST_F(MqttLoad, ABurstToASlowServiceIsAnsweredTogether) {
    constexpr std::size_t kCommands = 40;
    rpc_test_server slow;
    slow.set_handler(rpc_test_server::echo_after(2s));
    ASSERT_NO_FATAL_FAILURE(startHost(slow));
    const auto sent = Clock::now();
    for (std::size_t i = 1; i <= kCommands; ++i) {
        probe->publish(kCommandTopic, speedCommand(mission(i), "load-test"));
    }
    std::map<std::string, int> replies;
    ASSERT_TRUE(collectReplies(*probe, replies, kCommands, 30s)) << replies.size() << " replies";
    const auto took = Clock::now() - sent;
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 10s) << "the last of " << kCommands << " replies came after "
                         << std::chrono::duration<double>(took).count() << " s";
    for (std::size_t i = 1; i <= kCommands; ++i) {
        EXPECT_EQ(1, replies[mission(i)]) << mission(i);
    }
}

// A service that has stopped answering and notes when each call's frame came, by mission id.
class HungService {
  public:
    HungService() : server(rpc_test_server::options{}) {
        server.set_handler([this](rpc_test_server&, const rpc_test_server::frame& frame) {
            if (frame.is_heartbeat()) {
                return;
            }
            std::string id;
            try {
                id = parseObject(frame.argument())->optValue<std::string>("plan-id", "");
            } catch (const Poco::Exception&) {
            }
            std::lock_guard<std::mutex> lock(mutex);
            arrived[id] = Clock::now();
            changed.notify_all();
        });
    }
    bool waitFor(const std::string& id, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return arrived.count(id) > 0; });
    }
    std::map<std::string, Clock::time_point> frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return arrived;
    }

    rpc_test_server server;

  private:
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Clock::time_point> arrived;
};

// The commands that the host's lines say were dropped for waiting too long: one per line, plus
// the counts of the lines left out.
std::size_t droppedInLog(const std::vector<std::string>& lines) {
    const std::regex dropped("mqtt message on .* dropped: it waited [0-9]+ ms for a delivery");
    const std::regex leftOut("lines left out since the last one: ([0-9]+)");
    const std::regex summary("mqtt commands dropped for waiting too long: lines left out");
    std::size_t n = 0;
    for (const auto& line : lines) {
        std::smatch count;
        const bool isDrop = std::regex_search(line, dropped);
        if (isDrop) {
            ++n;
        }
        if ((isDrop || std::regex_search(line, summary)) &&
            std::regex_search(line, count, leftOut)) {
            n += std::stoul(count[1]);
        }
    }
    return n;
}

// Catches commands that wait behind busy delivery threads and reach the service long after their
// senders gave up: with four threads the queue drained four per call timeout, and commands went
// out minutes late. Every frame must arrive within the wait bound of its command (with slack for
// the broker), every command beyond the threads be dropped, and each drop be counted in the log.
TEST_F(MqttLoad, AHungServiceGetsNoCommandLate) {
    constexpr std::size_t kCommands = PahoTransport::kMaxDeliveryThreads + 36;
    HungService hung;
    ASSERT_NO_FATAL_FAILURE(startHost(hung.server));
    std::map<std::string, Clock::time_point> published;
    for (std::size_t i = 1; i <= kCommands; ++i) {
        published[mission(i)] = Clock::now();
        probe->publish(kCommandTopic, speedCommand(mission(i), "load-test"));
    }
    // Those that found no thread are dropped once the calls in flight have timed out.
    const std::size_t before = host->logLines();
    ASSERT_TRUE(host->logged(std::regex("mqtt message on .* dropped: it waited"),
                             kvz::rpc::call_timeout + 20s, before));
    // Commands are taken in order: once this one's frame is in, every one before it was taken.
    probe->publish(kCommandTopic, speedCommand("mark", "load-test"));
    ASSERT_TRUE(hung.waitFor("mark", 20s));

    std::size_t forwarded = 0;
    for (const auto& [id, at] : hung.frames()) {
        if (id == "mark") {
            continue;
        }
        ASSERT_EQ(1u, published.count(id)) << id;
        ++forwarded;
        EXPECT_LT(at - published[id], PahoTransport::kMaxCommandWait + 2s)
            << id << " reached the service "
            << std::chrono::duration<double>(at - published[id]).count() << " s after it was sent";
    }
    EXPECT_LE(forwarded, PahoTransport::kMaxDeliveryThreads);
    host->process().signal(SIGTERM);
    ASSERT_TRUE(host->process().waitExit(kvz::rpc::call_timeout + 10s));
    EXPECT_EQ(kCommands - forwarded,
              droppedInLog(host->process().lines(ChildProcess::Stream::err)));
}

// Catches a stop that lets the plugin fail the calls still waiting on a slow service, so that
// their commands get no reply at all: each must be answered before the host disconnects, and the
// host must still end within the call timeout and a margin.
TEST_F(MqttLoad, AStopPublishesTheRepliesOfCommandsInFlight) {
    constexpr std::size_t kCommands = 10;
    rpc_test_server slow;
    slow.set_handler(rpc_test_server::echo_after(2500ms));
    ASSERT_NO_FATAL_FAILURE(startHost(slow));
    for (std::size_t i = 1; i <= kCommands; ++i) {
        probe->publish(kCommandTopic, speedCommand(mission(i), "load-test"));
    }
    ASSERT_TRUE(slow.wait_for_calls(kCommands, 10s));
    const auto stopped = Clock::now();
    host->process().signal(SIGTERM);
    std::map<std::string, int> replies;
    EXPECT_TRUE(collectReplies(*probe, replies, kCommands, 15s)) << replies.size() << " replies";
    const std::optional<int> code = host->process().waitExit(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(0, *code);
    EXPECT_LT(Clock::now() - stopped, kvz::rpc::call_timeout + 5s);
    for (std::size_t i = 1; i <= kCommands; ++i) {
        EXPECT_EQ(1, replies[mission(i)]) << mission(i);
    }
}

}  // namespace
