#pragma once

#include <Poco/JSON/Object.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "sim/JsonNumberScan.h"

namespace kvz::sim {

// The JSON object argument of one operation, with typed and range-checked member access.
//
// Members that an operation does not ask for are ignored, so callers may add their own (the
// plugin's MQTT path adds "plan-id" to every argument). Used by one thread at a time; a value
// object owned by whoever parsed it. Every failure throws OperationError with a message that
// names the member and what was wrong with it. A number beyond what 64 bits (or a double) hold
// is out of range for a number member and, written as an integer, for an integer member.
class JsonArgument {
  public:
    // Parses an argument text. Empty or all-blank text is taken as the empty object, so a caller
    // may omit the argument of an operation that needs none. Throws OperationError
    // (invalidArgument) for text that is not JSON or whose top level is not an object.
    static JsonArgument parse(const std::string& text);

    explicit JsonArgument(Poco::JSON::Object::Ptr object);

    bool has(const std::string& name) const;

    // A string member whose length in bytes lies in [minLength, maxLength]; nullopt when absent.
    std::optional<std::string> findText(const std::string& name, std::size_t minLength,
                                        std::size_t maxLength) const;
    std::string text(const std::string& name, std::size_t minLength, std::size_t maxLength) const;

    // An integer member (a JSON number without fraction) in [min, max]; nullopt when absent.
    std::optional<std::int64_t> findInteger(const std::string& name, std::int64_t min,
                                            std::int64_t max) const;
    std::int64_t integer(const std::string& name, std::int64_t min, std::int64_t max) const;

    // A number member, integer or not, in [min, max]; nullopt when absent.
    std::optional<double> findNumber(const std::string& name, double min, double max) const;
    double number(const std::string& name, double min, double max) const;

    // A true/false member; nullopt when absent.
    std::optional<bool> findFlag(const std::string& name) const;
    bool flag(const std::string& name) const;

  private:
    [[noreturn]] static void missing(const std::string& name, const char* expected);
    [[noreturn]] static void wrongType(const std::string& name, const char* expected,
                                       const Poco::Dynamic::Var& value);

    Poco::JSON::Object::Ptr m_object;
    // Top-level members whose number the parser could not hold, by name, as they were written.
    std::map<std::string, JsonNumberScan::LargeNumber> m_largeNumbers;
};

}  // namespace kvz::sim
