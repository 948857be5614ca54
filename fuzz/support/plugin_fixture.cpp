/*
 * Builds the single plugin instance that a fuzzing process drives, wired to a local RPC server and
 * to in-memory web and MQTT objects. The constructor sets up logging, reply recording and the
 * answer handler before it starts the plugin, so nothing that start triggers can miss them.
 */
#include "support/plugin_fixture.h"

#include <Poco/Logger.h>
#include <Poco/NullChannel.h>

#include "kvz/Common.h"
#include "kvz/MqttClient.h"
#include "kvz/WebApiBasic.h"
#include "pluginmrp/PluginMissionReplay.h"
#include "support/fuzz_failure.h"

namespace kvz::fuzz {

plugin_fixture& plugin_fixture::instance() {
    static plugin_fixture* fixture = new plugin_fixture();  // process lifetime
    return *fixture;
}

plugin_fixture::plugin_fixture()
    : server_(test_support::rpc_test_server::unrecorded()),
      web_(std::make_shared<WebApiBasic>()),
      mqtt_(std::make_shared<MqttClient>()),
      plugin_(PluginMissionReplay::createInstance()) {
    Poco::Logger& log = Poco::Logger::get(logName());
    log.setChannel(new Poco::NullChannel());
    log.setLevel(Poco::Message::PRIO_DEBUG);
    // The callback holds a raw pointer to the fixture, which stays valid because instance() never
    // deletes it.
    plugin_->setMessageSender([this](std::string reply) {
        std::lock_guard<std::mutex> lock(replies_mutex_);
        replies_.push_back(std::move(reply));
    });
    server_.set_handler(answers_.handler());
    plugin_->start(web_, mqtt_, "127.0.0.1", server_.port());
    if (mqtt_->topics().size() != 2) {
        fuzz_failure("the plugin did not subscribe its two command topics");
    }
}

std::vector<std::string> plugin_fixture::take_bus_replies() {
    std::lock_guard<std::mutex> lock(replies_mutex_);
    std::vector<std::string> taken;
    // Swapping under the lock empties the record in the same step, so each reply is returned once.
    taken.swap(replies_);
    return taken;
}

}  // namespace kvz::fuzz
