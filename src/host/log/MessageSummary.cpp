#include "host/log/MessageSummary.h"

#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <exception>

namespace kvz::host {
namespace {

constexpr const char* kNamingMembers[] = {"api", "msg_id", "mission_id"};
constexpr int kMaxParseDepth = 256;

// The text, cut to at most kMaxShownBytes without splitting a UTF-8 sequence.
std::string shown(std::string text) {
    if (text.size() <= MessageSummary::kMaxShownBytes) {
        return text;
    }
    std::size_t end = MessageSummary::kMaxShownBytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    text.resize(end);
    return text + "...";
}

}  // namespace

std::string MessageSummary::of(const Poco::JSON::Object& message, std::size_t bytes) {
    if (!message.has("api")) {
        return "";
    }
    std::string summary = " (";
    for (const char* name : kNamingMembers) {
        const Poco::Dynamic::Var value = message.get(name);
        if (value.isString() || value.isNumeric()) {
            summary += std::string(name) + " \"" + shown(value.convert<std::string>()) + "\", ";
        }
    }
    return summary + std::to_string(bytes) + " bytes)";
}

std::string MessageSummary::ofText(const std::string& text) {
    try {
        Poco::JSON::Parser parser;
        parser.setDepth(kMaxParseDepth);
        const Poco::Dynamic::Var value = parser.parse(text);
        if (value.type() != typeid(Poco::JSON::Object::Ptr)) {
            return "";
        }
        return of(*value.extract<Poco::JSON::Object::Ptr>(), text.size());
    } catch (const Poco::Exception&) {
        return "";
    } catch (const std::exception&) {
        return "";
    }
}

}  // namespace kvz::host
