/*
 * Supplies the log name and builds a small JSON reply, whose message Poco's formatString puts in
 * quotes and escapes.
 */
#include "kvz/Common.h"

#include <Poco/JSON/Stringifier.h>

#include <sstream>

namespace kvz {

std::string logName() {
    return "MuKVZ";
}

}  // namespace kvz

std::string makeJsonDefault(int code, std::string message) {
    std::ostringstream out;
    out << "{\"code\":" << code << ",\"message\":";
    Poco::JSON::Stringifier::formatString(message, out);
    out << '}';
    return out.str();
}
