#pragma once

#include <Poco/JSON/Object.h>

#include <string>

namespace kvz {

// One MQTT command as the channel reads it; absent text keys stay empty, and message is null when
// "message" is absent or not an object. In a reply, message holds the operation's result.
struct MqttCommand {
    std::string api;
    std::string type;
    std::string target;
    std::string from;
    std::string mission_id;
    std::string pilot_id;
    Poco::JSON::Object::Ptr message;
};

}  // namespace kvz
