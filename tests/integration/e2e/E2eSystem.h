#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e/FrontEnds.h"
#include "e2e/HostProcess.h"
#include "e2e/MosquittoBroker.h"
#include "e2e/MqttProbe.h"

namespace kvz::test_support {

// The three processes of one end-to-end test: a broker, the simulator, and the host on both and
// on its standard input; plus the test's MQTT probe subscribed to the first command topic. The
// host's output is printed when the test failed. Every process is stopped by its id when the
// fixture goes, also after a failure.
class E2eSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        sim = std::make_unique<SimProcess>();
        startHost();
    }
    void TearDown() override {
        if (HasFailure() && host) {
            std::cerr << host->transcript();
        }
    }

    void startHost() {
        host = std::make_unique<HostProcess>(
            std::vector<std::string>{"--sma", "127.0.0.1:" + std::to_string(sim->port()), "--mqtt",
                                     broker.uri(), "--bus-stdin"});
        ASSERT_TRUE(host->logged(std::regex("mqtt connected to .*, 2 topics subscribed$"),
                                 std::chrono::seconds(20)))
            << host->transcript() << "--- the broker:\n"
            << broker.transcript();
        probe = std::make_unique<MqttProbe>(broker.uri());
        probe->subscribe(kCommandTopic);
    }

    MosquittoBroker broker;
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<HostProcess> host;
    std::unique_ptr<MqttProbe> probe;
};

}  // namespace kvz::test_support
