// Installing and withdrawing the MQTT command channel.
#include "kvz/MqttClient.h"
#include "pluginmrp/ApiTable.h"
#include "pluginmrp/MqttCommandChannel.h"
#include "pluginmrp/PluginIdentity.h"
#include "pluginmrp/PluginMissionReplay.h"
#include "pluginmrp/PluginMissionReplayImpl.h"

namespace kvz {

// Without an MQTT client nothing is subscribed and the state is not marked.
void PluginMissionReplay::installMqttApis() {
    if (!mqttClient()) {
        return;
    }
    // The returned table is not used here; the call precedes the first subscription, so no command
    // from these topics can arrive ahead of it.
    ApiTable::instance();
    // Marked before subscribing, so the destructor also withdraws a half-made subscription.
    m_impl->markSubscribed();
    const std::string pluginGuid = pluginGuidWithoutBraces();
    for (const std::string& clientGuid : MqttCommandChannel::clientGuids()) {
        subscribeCommandTopic(clientGuid, pluginGuid);
    }
}

void PluginMissionReplay::subscribeCommandTopic(const std::string& clientGuid,
                                                const std::string& pluginGuid) {
    const std::shared_ptr<MqttClient> mqtt = mqttClient();
    if (!mqtt) {
        return;
    }
    // The callback holds the state weakly, so a subscription that is still in place does not keep
    // the plugin's state alive.
    std::weak_ptr<PluginMissionReplayImpl> plugin = m_impl;
    mqtt->Subscribe(
        [plugin](const Poco::JSON::Object& command, std::string topic) {
            MqttCommandChannel::onMqttCommand(plugin, command, std::move(topic));
        },
        MqttCommandChannel::commandTopic(clientGuid, pluginGuid), 0);
}

// Builds the topics from the same GUID list and commandTopic as the subscribing side; the two must
// stay in step, or a subscription would be left behind.
void PluginMissionReplay::unsubscribeCommandTopics() {
    const std::shared_ptr<MqttClient> mqtt = mqttClient();
    if (!mqtt) {
        return;
    }
    const std::string pluginGuid = pluginGuidWithoutBraces();
    for (const std::string& clientGuid : MqttCommandChannel::clientGuids()) {
        mqtt->Unsubscribe(MqttCommandChannel::commandTopic(clientGuid, pluginGuid));
    }
}

}  // namespace kvz
