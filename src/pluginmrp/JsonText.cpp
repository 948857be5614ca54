/*
 * Wraps Poco's parser and stringifier, so that callers share one depth limit and one output form.
 */
#include "pluginmrp/JsonText.h"

#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>

#include <sstream>

namespace kvz::JsonText {

Poco::JSON::Object::Ptr parseObject(const std::string& text) {
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
    // Must come before parse, which checks the nesting as it reads.
    parser.setDepth(kMaxDepth);
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

std::string compact(const Poco::Dynamic::Var& value) {
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(value, out, 0, -1);
    return out.str();
}

}  // namespace kvz::JsonText
