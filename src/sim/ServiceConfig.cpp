/*
 * Converts the configuration to and from JSON under the same three member names, which both
 * directions must keep in step.
 */
#include "sim/ServiceConfig.h"

#include "sim/JsonArgument.h"

namespace kvz::sim {

ServiceConfig ServiceConfig::fromJson(const JsonArgument& argument) {
    // An exception from any member below drops this local, so the caller gets a whole
    // configuration or none.
    ServiceConfig config;
    config.serviceName = argument.text("service_name", 1, 64);
    config.byteRate = argument.integer("byte_rate", 1, maxByteRate);
    config.maxRecords = argument.integer("max_records", 1, maxRecordLimit);
    return config;
}

Poco::JSON::Object::Ptr ServiceConfig::toJson() const {
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    object->set("service_name", serviceName);
    object->set("byte_rate", static_cast<Poco::Int64>(byteRate));
    object->set("max_records", static_cast<Poco::Int64>(maxRecords));
    return object;
}

}  // namespace kvz::sim
