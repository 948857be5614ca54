#pragma once

#include <Poco/JSON/Object.h>

#include <memory>
#include <string>
#include <vector>

#include "pluginmrp/MqttCommand.h"

namespace kvz {

class PluginMissionReplayImpl;

// The MQTT command channel: the command topics, and the handling of one command from its parsed
// record to the published reply. A command of type "request" runs the operation it names through
// ApiTable on the plugin state the callback refers to and is answered on its own topic.
//
// Threads: the host's MQTT delivery threads, several at once; no state is shared between calls.
// Owns nothing; the callback holds only a weak reference to the plugin state (and a strong one
// while a command runs), so a command that arrives while or after its plugin object is destroyed
// touches nothing freed. Each command is counted in the plugin's metrics as answered, ignored (not
// a request) or failed. Catches nothing: Poco::NullPointerException for a missing "message", the
// library's conversion, syntax and cast exceptions, and every exception of the operation leave
// onMqttCommand.
class MqttCommandChannel {
  public:
    MqttCommandChannel() = delete;

    // The two client applications' GUIDs, in subscription order.
    static const std::vector<std::string>& clientGuids();
    static std::string commandTopic(const std::string& clientGuid, const std::string& pluginGuid);

    static void onMqttCommand(const std::weak_ptr<PluginMissionReplayImpl>& plugin,
                              const Poco::JSON::Object& command, std::string topic);

    static MqttCommand parseMqttCommand(const Poco::JSON::Object& command);
    // Runs the named operation on the plugin state and replaces message by its result.
    static void dispatchMqttCommand(PluginMissionReplayImpl& plugin, MqttCommand& record);
    static std::string serializeMqttCommand(const MqttCommand& record);
};

}  // namespace kvz
