#pragma once

#include <Poco/JSON/Object.h>

#include <memory>
#include <string>
#include <vector>

#include "pluginmrp/MqttCommand.h"

namespace kvz {

class MqttClient;
class PluginMissionReplayImpl;

// The MQTT front end: the command topics, and the handling of one command from its parsed record
// to the published reply. A command of type "request" runs the operation it names through
// ApiTable on the plugin state this front end refers to and is answered on its own topic.
//
// Threads: subscribe runs on the thread that starts the plugin, unsubscribe on the one that stops
// or destroys it; onCommand on the host's MQTT delivery threads, several at once, with no state
// shared between calls. Holds the plugin's state only weakly (and strongly while a command runs),
// so a command that arrives while or after its plugin object is destroyed touches nothing freed.
// Each command is counted in the plugin's metrics as answered, ignored (not a request) or failed.
// onCommand catches nothing: Poco::NullPointerException for a missing "message", the library's
// conversion, syntax and cast exceptions, and every exception of the operation leave it.
class MqttFrontEnd {
  public:
    explicit MqttFrontEnd(std::weak_ptr<PluginMissionReplayImpl> plugin);

    // The two client applications' GUIDs, in subscription order.
    static const std::vector<std::string>& clientGuids();
    static std::string commandTopic(const std::string& clientGuid, const std::string& pluginGuid);

    // Builds the operation table if needed, marks the plugin subscribed and subscribes both
    // command topics, with callbacks that hold the plugin's state weakly.
    void subscribe(MqttClient& mqtt) const;
    static void unsubscribe(MqttClient& mqtt);

    void onCommand(const Poco::JSON::Object& command, std::string topic) const;

    static MqttCommand parseCommand(const Poco::JSON::Object& command);
    // Runs the named operation on the plugin state and replaces message by its result.
    static void dispatchCommand(PluginMissionReplayImpl& plugin, MqttCommand& record);
    static std::string serializeCommand(const MqttCommand& record);

  private:
    std::weak_ptr<PluginMissionReplayImpl> m_plugin;
};

}  // namespace kvz
