// pushMessage on arbitrary texts, on a started plugin whose RPC server answers at once in the way
// the input chooses. Invariants: no crash (deep nesting included), no sanitizer report; the call
// returns or throws only a specified exception (check_front_end_exception); at most one reply is
// sent, and a reply is the compact reply envelope: exactly "api", "data", "guid", "msg_id", "seq"
// and "to", with the plugin's GUID, "to" holding one text and "data" holding the error text.
//
// Input layout: the last byte chooses the server's answer, the rest is the message text.
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pluginmrp/PluginMissionReplay.h"
#include "support/front_end_exceptions.h"
#include "support/fuzz_failure.h"
#include "support/plugin_fixture.h"

namespace {

using kvz::fuzz::fuzz_answers;
using kvz::fuzz::fuzz_failure;

const std::vector<std::string> envelope_keys = {"api", "data", "guid", "msg_id", "seq", "to"};

void check_reply(const std::string& text) {
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
    Poco::JSON::Object::Ptr reply;
    try {
        reply = parser.parse(text).extract<Poco::JSON::Object::Ptr>();
    } catch (const Poco::Exception& e) {
        fuzz_failure("a bus reply is not a JSON object: " + e.displayText());
    }
    std::vector<std::string> keys;
    reply->getNames(keys);
    if (keys != envelope_keys || text.find('\n') != std::string::npos) {
        fuzz_failure("a bus reply is not the compact reply envelope: " + text);
    }
    if (reply->getValue<std::string>("guid") != "{DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30}" ||
        !reply->isArray("to") || reply->getArray("to")->size() != 1 ||
        !reply->getArray("to")->get(0).isString() || !reply->isObject("data") ||
        !reply->getObject("data")->has("msg")) {
        fuzz_failure("a bus reply has a wrong guid, to or data: " + text);
    }
    for (const char* key : {"api", "msg_id", "seq"}) {
        if (!reply->get(key).isString()) {
            fuzz_failure(std::string("a bus reply's ") + key + " is not a string: " + text);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kvz::fuzz::plugin_fixture& fixture = kvz::fuzz::plugin_fixture::instance();
    FuzzedDataProvider input(data, size);
    const auto answer = static_cast<fuzz_answers::answer>(input.ConsumeIntegralInRange(0, 2));
    fixture.answers().set_answer(answer);
    try {
        fixture.plugin().pushMessage(input.ConsumeRemainingBytesAsString());
    } catch (...) {
        kvz::fuzz::check_front_end_exception();
    }
    const std::vector<std::string> replies = fixture.take_bus_replies();
    if (replies.size() > 1) {
        fuzz_failure("one bus message got more than one reply");
    }
    for (const std::string& reply : replies) {
        check_reply(reply);
    }
    return 0;
}
