#pragma once

#include <Poco/JSON/Object.h>

#include <cstdint>
#include <string>

namespace kvz::sim {

class JsonArgument;

// The service configuration that getConfig returns and setConfig replaces, always as a whole.
// A plain value; no threading of its own.
struct ServiceConfig {
    std::string serviceName = "sma-sim";  // "service_name": 1 to 64 bytes
    std::int64_t byteRate = 65536;        // "byte_rate": replay bytes per second at speed 1
    std::int64_t maxRecords = 1000;       // "max_records": how many replay records are kept

    static constexpr std::int64_t maxByteRate = 1 << 30;
    static constexpr std::int64_t maxRecordLimit = 10000;

    // Reads a complete configuration: every member is required and range-checked, others are
    // ignored. Throws OperationError.
    static ServiceConfig fromJson(const JsonArgument& argument);

    Poco::JSON::Object::Ptr toJson() const;
};

}  // namespace kvz::sim
