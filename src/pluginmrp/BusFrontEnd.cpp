#include "pluginmrp/BusFrontEnd.h"

#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include <utility>

#include "operations/Operations.h"
#include "pluginmrp/JsonText.h"
#include "pluginmrp/LogLines.h"
#include "pluginmrp/MessageTally.h"
#include "pluginmrp/PluginIdentity.h"
#include "pluginmrp/PluginLog.h"
#include "pluginmrp/PluginMissionReplayImpl.h"
#include "pluginmrp/RpcClientNullError.h"

namespace kvz {
namespace {

using Poco::JSON::Object;

// Converts rather than requires a string, so a numeric seq of 7 is kept, and later sent back, as
// the text "7".
std::string textOf(const Object& message, const char* key) {
    return message.get(key).convert<std::string>();
}

bool has(const Object& message, const char* key) {
    return message.has(key);
}

bool isArray(const Object& message, const char* key) {
    return message.isArray(key);
}

// Whether a non-empty recipient list names this plugin; an empty list addresses everyone.
bool addressesPlugin(const Object& message, const char* key) {
    // Dereferenced without a null check: the table must run isArray on the same key before this
    // check.
    const Poco::JSON::Array& to = *message.getArray(key);
    for (std::size_t i = 0; i < to.size(); ++i) {
        if (to.get(i).convert<std::string>() == kPluginGuid) {
            return true;
        }
    }
    return to.size() == 0;
}

bool isObject(const Object& message, const char* key) {
    return message.has(key) && message.isObject(key);
}

// The checks of an envelope after its sender, in order: the first that fails is answered with
// its text and logged at its line. A check with a field stores the key's text there once it
// passes, so that later answers name it.
template <typename Envelope>
struct EnvelopeCheck {
    const char* key;
    bool (*holds)(const Object& message, const char* key);
    // Null for a check that only tests the message and keeps nothing of it.
    std::string Envelope::*field;
    const char* text;
    int line;
};

}  // namespace

BusFrontEnd::BusFrontEnd(std::weak_ptr<PluginMissionReplayImpl> plugin, const Sender& sender)
    : m_plugin(std::move(plugin)), m_sender(sender) {}

void BusFrontEnd::handle(const std::string& message) const {
    static const EnvelopeCheck<Envelope> checks[] = {
        {"api", has, &Envelope::api, "no api to take", LogLines::kBusNoApi},
        {"msg_id", has, &Envelope::msgId, "no msg_id", LogLines::kBusNoMsgId},
        {"seq", has, &Envelope::seq, "no seq", LogLines::kBusNoSeq},
        {"to", has, nullptr, "no to", LogLines::kBusNoTo},
        {"to", isArray, nullptr, "to is not array", LogLines::kBusToNotArray},
        {"to", addressesPlugin, nullptr, "to's  have no guid equal RoroviReduDazovuduvuvIriror",
         LogLines::kBusNotAddressed},
        {"data", isObject, nullptr, "no data or data is not json object", LogLines::kBusNoData},
    };

    const std::shared_ptr<PluginMissionReplayImpl> plugin = m_plugin.lock();
    if (!plugin) {
        throw RpcClientNullError();
    }
    MessageTally<BusMessageResult> tally(&plugin->metrics(), &PluginMetrics::countBusMessage);
    const Object::Ptr request = JsonText::parseObject(message);
    if (!request->has("guid")) {
        PluginLog::error(LogLines::kBusNoGuid, "no from_guid");
        return;
    }
    Envelope envelope;
    envelope.senderGuid = textOf(*request, "guid");
    for (const EnvelopeCheck<Envelope>& check : checks) {
        if (!check.holds(*request, check.key)) {
            return fail(envelope, check.text, check.line);
        }
        if (check.field != nullptr) {
            envelope.*check.field = textOf(*request, check.key);
        }
    }
    const Object::Ptr data = request->getObject("data");
    if (envelope.api == Operations::kAddRecord) {
        plugin->forward(Operations::kAddRecord, JsonText::compact(data));
        tally.settle(BusMessageResult::forwarded);
        return;
    }
    PluginLog::error(LogLines::kBusNoMatch, "have no api to match");
    if (envelope.senderGuid != kPluginGuid) {
        Object reply;
        reply.set("msg", "have no api to match");
        sendReply(envelope, JsonText::compact(reply));
    }
}

void BusFrontEnd::fail(const Envelope& envelope, const std::string& text, int line) const {
    // A message that claims to come from this plugin is never answered: a reply delivered back
    // to it would otherwise be answered again, without end.
    if (envelope.senderGuid != kPluginGuid) {
        Object reply;
        reply.set("msg", text);
        sendReply(envelope, JsonText::compact(reply));
    }
    // Logged whether or not a reply was sent, so a message bearing the plugin's own guid still
    // leaves a trace.
    PluginLog::error(line, text);
}

void BusFrontEnd::sendReply(const Envelope& envelope, const std::string& dataText) const {
    PluginLog::warning(LogLines::kBusReplyApi, "to_take_api is: %s", envelope.api);
    PluginLog::warning(LogLines::kBusReplyData, "return other server data is: %s", dataText);
    Object reply;
    reply.set("guid", std::string(kPluginGuid));
    reply.set("api", envelope.api);
    reply.set("msg_id", envelope.msgId);
    reply.set("seq", envelope.seq);
    Object::Ptr data;
    try {
        // Data text that does not parse must not cost the sender its reply: the catch below puts
        // the parser's message and code -400 in its place.
        data = new Object(*JsonText::parseObject(dataText));
    } catch (const std::exception& e) {
        data = new Object();
        data->set("msg", std::string(e.what()));
        data->set("code", -400);
    }
    reply.set("data", data);
    Poco::JSON::Array::Ptr to = new Poco::JSON::Array();
    to->add(envelope.senderGuid);
    reply.set("to", to);
    // Calling an empty std::function would throw, so without a sender the reply is logged and
    // built but goes nowhere.
    if (m_sender) {
        m_sender(JsonText::compact(reply));
    }
}

}  // namespace kvz
