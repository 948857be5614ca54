#include "pluginmrp/MqttFrontEnd.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>

#include "kvz/Common.h"
#include "kvz/MqttClient.h"
#include "operations/Operations.h"
#include "pluginmrp/JsonText.h"
#include "pluginmrp/MessageTally.h"
#include "pluginmrp/PluginIdentity.h"
#include "pluginmrp/PluginMissionReplayImpl.h"
#include "pluginmrp/RpcClientNullError.h"

namespace kvz {
namespace {

// Converts values that are not text, so a mission_id of 7 reads as "7"; a key holding JSON null
// makes convert throw.
std::string textOf(const Poco::JSON::Object& command, const std::string& key) {
    return command.has(key) ? command.get(key).convert<std::string>() : std::string();
}

}  // namespace

MqttFrontEnd::MqttFrontEnd(std::weak_ptr<PluginMissionReplayImpl> plugin)
    : m_plugin(std::move(plugin)) {}

const std::vector<std::string>& MqttFrontEnd::clientGuids() {
    static const std::vector<std::string> guids = {"FBE242B9-B226-4401-A340-36ABD4D753AD",
                                                   "C5E96E6B-8087-4F06-944F-025A84F27DE4"};
    return guids;
}

std::string MqttFrontEnd::commandTopic(const std::string& clientGuid,
                                       const std::string& pluginGuid) {
    return Poco::format("/mukvz/mrp/%s/%s/cmd", clientGuid, pluginGuid);
}

void MqttFrontEnd::subscribe(MqttClient& mqtt) const {
    // Marked before subscribing, so the destructor also withdraws a half-made subscription.
    if (const std::shared_ptr<PluginMissionReplayImpl> impl = m_plugin.lock()) {
        impl->markSubscribed();
    }
    const std::string pluginGuid = pluginGuidWithoutBraces();
    for (const std::string& clientGuid : clientGuids()) {
        mqtt.Subscribe(
            [plugin = m_plugin](const Poco::JSON::Object& command, std::string topic) {
                MqttFrontEnd(plugin).onCommand(command, std::move(topic));
            },
            commandTopic(clientGuid, pluginGuid), 0);
    }
}

void MqttFrontEnd::unsubscribe(MqttClient& mqtt) {
    const std::string pluginGuid = pluginGuidWithoutBraces();
    for (const std::string& clientGuid : clientGuids()) {
        mqtt.Unsubscribe(commandTopic(clientGuid, pluginGuid));
    }
}

void MqttFrontEnd::onCommand(const Poco::JSON::Object& command, std::string topic) const {
    // Null once the plugin object is gone; a request then fails as it would after stop.
    const std::shared_ptr<PluginMissionReplayImpl> impl = m_plugin.lock();
    MessageTally<MqttCommandResult> tally(impl ? &impl->metrics() : nullptr,
                                          &PluginMetrics::countMqttCommand);
    MqttCommand record = parseCommand(command);
    if (record.message.isNull()) {
        throw Poco::NullPointerException();
    }
    // The host's parsed command may be shared with other subscribers: work on a copy.
    record.message = new Poco::JSON::Object(*record.message);
    record.message->set("plan-id", record.mission_id);
    if (record.type != "request") {
        return;
    }
    if (!impl) {
        throw RpcClientNullError();
    }
    dispatchCommand(*impl, record);
    record.type = "response";
    const std::string reply = serializeCommand(record);
    if (const std::shared_ptr<MqttClient> mqtt = impl->replyClient()) {
        mqtt->PublishMessage(reply, topic, 0, 0, 1);
    }
    tally.settle(MqttCommandResult::answered);
}

MqttCommand MqttFrontEnd::parseCommand(const Poco::JSON::Object& command) {
    MqttCommand record;
    record.api = textOf(command, "api");
    record.type = textOf(command, "type");
    record.target = textOf(command, "target");
    record.from = textOf(command, "from");
    record.mission_id = textOf(command, "mission_id");
    record.pilot_id = textOf(command, "pilot_id");
    if (command.has("message") && command.isObject("message")) {
        record.message = command.getObject("message");
    }
    return record;
}

void MqttFrontEnd::dispatchCommand(PluginMissionReplayImpl& plugin, MqttCommand& record) {
    std::string result;
    if (const Operations::Operation* operation = Operations::find(record.api)) {
        result = plugin.forward(operation->name, JsonText::compact(record.message));
    } else {
        result = makeJsonDefault(-1, Poco::format("%s is not an existential API.", record.api));
    }
    record.message = JsonText::parseObject(result);
}

// Writes these seven keys only, so other keys of the command are lost; target and from go back
// unswapped, and absent ones as empty strings.
std::string MqttFrontEnd::serializeCommand(const MqttCommand& record) {
    Poco::JSON::Object reply;
    reply.set("api", record.api);
    reply.set("type", record.type);
    reply.set("target", record.target);
    reply.set("from", record.from);
    reply.set("mission_id", record.mission_id);
    reply.set("pilot_id", record.pilot_id);
    reply.set("message", record.message);
    return JsonText::compact(reply);
}

}  // namespace kvz
