#include "kvz/Common.h"

#include <Poco/JSON/Stringifier.h>

#include <atomic>
#include <sstream>

namespace kvz {

std::string logName() {
    return "MuKVZ";
}

namespace {
std::atomic<bool> embeddedSimulator{false};
}  // namespace

bool serviceIsEmbeddedSimulator() {
    return embeddedSimulator.load();
}

void setServiceIsEmbeddedSimulator(bool embedded) {
    embeddedSimulator.store(embedded);
}

}  // namespace kvz

std::string makeJsonDefault(int code, std::string message) {
    std::ostringstream out;
    out << "{\"code\":" << code << ",\"message\":";
    Poco::JSON::Stringifier::formatString(message, out);
    out << '}';
    return out.str();
}
