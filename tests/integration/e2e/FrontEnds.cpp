#include "e2e/FrontEnds.h"

#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include <sstream>
#include <stdexcept>

namespace kvz::test_support {

Poco::JSON::Object::Ptr parseObject(const std::string& text) {
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

std::string compact(const Poco::JSON::Object::Ptr& object) {
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(object, out, 0, -1);
    return out.str();
}

std::string speedCommand(const std::string& missionId, const std::string& from) {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("api", "mrpGetRPSpeed");
    object->set("type", "request");
    object->set("mission_id", missionId);
    object->set("from", from);
    object->set("message", Poco::JSON::Object::Ptr(new Poco::JSON::Object));
    return compact(object);
}

std::optional<std::string> responseMission(const MqttProbe::Message& message) {
    try {
        const Poco::JSON::Object::Ptr object = parseObject(message.payload);
        if (object->optValue<std::string>("type", "") == "response") {
            return object->optValue<std::string>("mission_id", "");
        }
    } catch (const Poco::Exception&) {
    }
    return std::nullopt;
}

std::string HttpFrontEnd::call(const std::string& operation, const std::string& argument) {
    const HttpProbe::Reply reply = m_probe.post("/mukvz/mrp/" + operation, argument);
    if (reply.status != 200 || reply.contentType != "application/json") {
        throw std::runtime_error("HTTP " + operation + " answered " + std::to_string(reply.status) +
                                 " " + reply.contentType + ": " + reply.body);
    }
    return reply.body;
}

std::string MqttFrontEnd::call(const std::string& operation, const std::string& argument) {
    const std::string mission = "mission-" + std::to_string(++m_missions);
    Poco::JSON::Object::Ptr command = new Poco::JSON::Object;
    command->set("api", operation);
    command->set("type", "request");
    command->set("mission_id", mission);
    command->set("from", "e2e");
    // An empty argument becomes "{}" because the message must be an object. Text that is not a
    // JSON object throws here, before anything is published.
    command->set("message", parseObject(argument.empty() ? "{}" : argument));
    m_probe.publish(kCommandTopic, compact(command));
    const auto reply = m_probe.waitFor(
        [&](const MqttProbe::Message& message) {
            // The probe also sees the commands on the topic, its own and other tests' bad ones.
            try {
                const auto object = parseObject(message.payload);
                // The command comes back on this topic with the same api and mission id, so the
                // type is what tells the response from it.
                return object->optValue<std::string>("type", "") == "response" &&
                       object->optValue<std::string>("api", "") == operation &&
                       object->optValue<std::string>("mission_id", "") == mission;
            } catch (const Poco::Exception&) {
                return false;
            }
        },
        std::chrono::seconds(15));
    if (!reply) {
        throw std::runtime_error("no MQTT response to " + operation);
    }
    // Parsing and writing again drops the sender's spacing and member order, so compare results as
    // JSON, not as text.
    return compact(parseObject(reply->payload)->getObject("message"));
}

std::string BusFrontEnd::envelope(const std::string& api, const std::string& data, int msgId) {
    // The data goes in unquoted and must be JSON text already; an empty string would leave the
    // envelope malformed. The number is sent as a string: 3 becomes "msg_id":"3".
    return std::string("{\"guid\":\"") + kSenderGuid + "\",\"api\":\"" + api + "\",\"msg_id\":\"" +
           std::to_string(msgId) + "\",\"seq\":\"1\",\"to\":[\"" + kPluginGuid +
           "\"],\"data\":" + data + "}";
}

std::string BusFrontEnd::call(const std::string& operation, const std::string& argument) {
    m_host.process().writeInput(envelope(operation, argument, ++m_messages) + "\n");
    return "{}";
}

}  // namespace kvz::test_support
