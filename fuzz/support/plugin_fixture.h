#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fuzz_answers.h"
#include "support/rpc_test_server.h"

namespace kvz {
class MqttClient;
class PluginMissionReplay;
class WebApiBasic;
}  // namespace kvz

namespace kvz::fuzz {

// One started plugin object for a whole fuzzing process, as a host would hold it: started with a
// route registry, a recording MqttClient (no transport: publications are kept for inspection) and
// the address of a test server without recording that answers every call at once, as
// fuzz_answers says. The plugin's logger writes to
// a null channel, so every log line is still formatted but nothing is printed. Bus replies that
// the plugin hands to its message sender are recorded.
//
// Created on first use by the fuzzing thread and never destroyed. Throws nothing after start-up.
class plugin_fixture {
  public:
    static plugin_fixture& instance();

    plugin_fixture(const plugin_fixture&) = delete;
    plugin_fixture& operator=(const plugin_fixture&) = delete;

    PluginMissionReplay& plugin() { return *plugin_; }
    MqttClient& mqtt() { return *mqtt_; }
    fuzz_answers& answers() { return answers_; }

    // Bus replies since the last call, which clears them.
    std::vector<std::string> take_bus_replies();

  private:
    plugin_fixture();

    fuzz_answers answers_;
    test_support::rpc_test_server server_;
    std::shared_ptr<WebApiBasic> web_;
    std::shared_ptr<MqttClient> mqtt_;
    std::shared_ptr<PluginMissionReplay> plugin_;
    std::mutex replies_mutex_;
    std::vector<std::string> replies_;
};

}  // namespace kvz::fuzz
