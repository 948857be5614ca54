// The MQTT command callback on arbitrary JSON objects, delivered through the plugin's own
// subscription on a started plugin whose RPC server answers at once in the way the input chooses.
// Invariants: no crash, no sanitizer report; the callback returns or throws only a specified
// exception (check_front_end_exception); a command is answered exactly when it is a "request"
// with a "message" object, on the topic it came from with 0, 0, 1, and the reply is the compact
// record of exactly seven members with "type" "response", the command's texts and an object as
// "message" (with an echoing server: the command's message with "plan-id" set to its mission id).
//
// Input layout: the last byte chooses the server's answer and the topic, the rest is the JSON text
// of the command (inputs that are not a JSON object are skipped).
#include <Poco/JSON/Object.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/JSON/Stringifier.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kvz/MqttClient.h"
#include "operations/Operations.h"
#include "support/front_end_exceptions.h"
#include "support/fuzz_failure.h"
#include "support/plugin_fixture.h"

namespace {

using kvz::fuzz::fuzz_answers;
using kvz::fuzz::fuzz_failure;

const std::vector<std::string> topics = {
    "/mukvz/mrp/FBE242B9-B226-4401-A340-36ABD4D753AD/DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30/cmd",
    "/mukvz/mrp/C5E96E6B-8087-4F06-944F-025A84F27DE4/DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30/cmd"};
const std::vector<std::string> reply_keys = {"api",      "from",   "message", "mission_id",
                                             "pilot_id", "target", "type"};
const std::vector<std::string> text_keys = {"api", "from", "mission_id", "pilot_id", "target"};

std::optional<std::string> text_of(const Poco::JSON::Object& command, const std::string& key);

bool names_operation(const Poco::JSON::Object& command) {
    const std::optional<std::string> api = text_of(command, "api");
    return api && kvz::Operations::find(*api) != nullptr;
}

// Result texts for the fixed-text answer: none of them is a JSON object.
const std::vector<std::string> non_objects = {"[1,2]", "not json", "", "{\"a\":", "7"};

Poco::JSON::Object::Ptr parse_object(const std::string& text) {
    Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
    parser.setDepth(200);
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

std::string compact(const Poco::Dynamic::Var& value) {
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(value, out, 0, -1);
    return out.str();
}

// A member as the channel reads it: its text, empty when absent, nothing when not convertible.
std::optional<std::string> text_of(const Poco::JSON::Object& command, const std::string& key) {
    if (!command.has(key)) {
        return std::string();
    }
    try {
        return command.get(key).convert<std::string>();
    } catch (const Poco::Exception&) {
        return std::nullopt;
    }
}

void check_reply(const kvz::MqttClient::Publication& published, const std::string& topic,
                 const Poco::JSON::Object& command, fuzz_answers::answer answer) {
    if (published.topic != topic || published.qos != 0 || published.retained != 0 ||
        published.flags != 1) {
        fuzz_failure("a reply went to another topic or with other arguments");
    }
    Poco::JSON::Object::Ptr reply = parse_object(published.message);
    std::vector<std::string> keys;
    reply->getNames(keys);
    if (keys != reply_keys || published.message.find('\n') != std::string::npos ||
        reply->getValue<std::string>("type") != "response" || !reply->isObject("message")) {
        fuzz_failure("a reply is not the compact seven-member record: " + published.message);
    }
    for (const std::string& key : text_keys) {
        if (!reply->get(key).isString() ||
            reply->getValue<std::string>(key) != text_of(command, key)) {
            fuzz_failure("a reply's " + key + " is not the command's text: " + published.message);
        }
    }
    if (!names_operation(command)) {
        const std::string unknown = *text_of(command, "api") + " is not an existential API.";
        const Poco::JSON::Object::Ptr message = reply->getObject("message");
        if (message->getValue<int>("code") != -1 ||
            message->getValue<std::string>("message") != unknown) {
            fuzz_failure("an unknown api was not answered as such: " + published.message);
        }
    } else if (answer == fuzz_answers::answer::echo) {
        Poco::JSON::Object expected(*command.getObject("message"));
        expected.set("plan-id", *text_of(command, "mission_id"));
        if (compact(reply->getObject("message")) != compact(expected)) {
            fuzz_failure("an echoed reply does not carry the command's message: " +
                         published.message);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kvz::fuzz::plugin_fixture& fixture = kvz::fuzz::plugin_fixture::instance();
    FuzzedDataProvider input(data, size);
    const auto choice = input.ConsumeIntegral<std::uint8_t>();
    const auto answer = static_cast<fuzz_answers::answer>(choice % 4);
    const std::string& topic = topics[(choice / 4) % 2];
    fixture.answers().set_answer(answer, non_objects[(choice / 8) % non_objects.size()]);
    Poco::JSON::Object::Ptr command;
    try {
        command = parse_object(input.ConsumeRemainingBytesAsString());
    } catch (const Poco::Exception&) {
        return 0;  // not a JSON object: the host's MQTT client never delivers it
    }

    fixture.mqtt().clearPublications();
    bool returned = false;
    try {
        fixture.mqtt().deliver(topic, *command);
        returned = true;
    } catch (...) {
        kvz::fuzz::check_front_end_exception();
    }
    const std::vector<kvz::MqttClient::Publication> published = fixture.mqtt().publications();
    const bool request = text_of(*command, "type") == std::string("request");
    const bool answered = returned && request && command->isObject("message");
    if (published.size() != (answered ? 1u : 0u)) {
        fuzz_failure(answered ? "a request was not answered exactly once"
                              : "a command that is not a request, or that failed, was answered");
    }
    if (answered) {
        check_reply(published.front(), topic, *command, answer);
    }
    return 0;
}
