// Two mukvz-host processes in one share group on Debian's mosquitto, each with its embedded
// simulator: every command is carried out by one of them, and when one stops, the other takes
// the commands that come after.
#include <Poco/JSON/Object.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "e2e/FrontEnds.h"
#include "e2e/HostProcess.h"
#include "e2e/HttpProbe.h"
#include "e2e/MosquittoBroker.h"
#include "e2e/MqttProbe.h"
#include "support/MetricsPage.h"

namespace {

using namespace std::chrono_literals;
using namespace kvz::test_support;

// The commands that the host's plugin has answered, from its metrics.
double answeredBy(HostProcess& host) {
    HttpProbe http(host.httpPort());
    const HttpProbe::Reply page = http.request("GET", "/mukvz/mrp/metrics");
    return metricValue(page.body, R"(mrp_mqtt_commands_total{result="answered"})");
}

class MqttShareGroup : public ::testing::Test {
  protected:
    std::unique_ptr<HostProcess> startHost() {
        auto host = std::make_unique<HostProcess>(
            std::vector<std::string>{"--mqtt", broker.uri(), "--mqtt-share-group", "mrp-hosts"});
        EXPECT_TRUE(host->logged(std::regex("mqtt connected to .*, 2 topics subscribed$"), 20s))
            << host->transcript();
        return host;
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto* host : {first.get(), second.get()}) {
                if (host) {
                    std::cerr << host->transcript() << "---\n";
                }
            }
        }
    }

    MosquittoBroker broker;
    std::unique_ptr<HostProcess> first;
    std::unique_ptr<HostProcess> second;
};

// Catches a host that subscribes the plain topics (both hosts then carry out every command and
// answer it twice), a reply published on the share group's topic, and a stopping host that takes
// commands from the group it no longer answers: 300 commands with distinct mission ids, the first
// host stopped after the 100th (the next 100 are sent while it stops, the last 100 once it has
// exited), each answered exactly once. The first third is answered before the stop: a broker
// on a busy machine may route commands long after they were sent, and the first host's share of
// them is only certain once they are answered.
TEST_F(MqttShareGroup, EachCommandIsAnsweredOnceAlsoWhenOneHostStops) {
    constexpr std::size_t kCommands = 300;
    constexpr std::size_t kThird = kCommands / 3;
    first = startHost();
    second = startHost();
    ASSERT_FALSE(HasFailure());
    MqttProbe probe(broker.uri());
    probe.subscribe(kCommandTopic);
    std::map<std::string, int> replies;
    const auto count = [&](const MqttProbe::Message& message) {
        if (const auto id = responseMission(message)) {
            ++replies[*id];
        }
    };
    for (std::size_t i = 1; i <= kCommands; ++i) {
        probe.publish(kCommandTopic, speedCommand("mission-" + std::to_string(i), "share-test"));
        if (i == kThird) {
            ASSERT_TRUE(probe
                            .waitFor(
                                [&](const MqttProbe::Message& message) {
                                    count(message);
                                    return replies.size() >= kThird;
                                },
                                30s)
                            .has_value())
                << replies.size() << " of the first " << kThird << " answered";
            first->process().signal(SIGTERM);
        } else if (i == 2 * kThird) {
            const std::optional<int> code = first->process().waitExit(15s);
            ASSERT_TRUE(code.has_value());
            EXPECT_EQ(0, *code);
        }
    }
    const auto all = probe.waitFor(
        [&](const MqttProbe::Message& message) {
            count(message);
            return replies.size() >= kCommands;
        },
        30s);
    ASSERT_TRUE(all.has_value()) << replies.size() << " of " << kCommands << " answered";
    // A second answer to any of them would come about as fast as the first; this one comes after.
    probe.publish(kCommandTopic, speedCommand("mark", "share-test"));
    ASSERT_TRUE(probe
                    .waitFor(
                        [&](const MqttProbe::Message& message) {
                            const auto id = responseMission(message);
                            if (id && *id != "mark") {
                                ++replies[*id];
                            }
                            return id == "mark";
                        },
                        15s)
                    .has_value());
    for (std::size_t i = 1; i <= kCommands; ++i) {
        EXPECT_EQ(1, replies["mission-" + std::to_string(i)]) << "mission-" << i;
    }
    // The first host carried out a share of them before it stopped, the second all the rest;
    // the mark, sent once the first had exited, is the second's too.
    const double bySecond = answeredBy(*second) - 1;
    EXPECT_GT(bySecond, static_cast<double>(kThird));
    EXPECT_LT(bySecond, static_cast<double>(kCommands));
}

}  // namespace
