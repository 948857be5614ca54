// The host message-bus front end: serves mrpAddRPRecord and answers envelope errors.
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>

#include "pluginmrp/JsonText.h"
#include "pluginmrp/MessageTally.h"
#include "pluginmrp/PluginIdentity.h"
#include "pluginmrp/PluginLog.h"
#include "pluginmrp/PluginMissionReplay.h"
#include "pluginmrp/PluginMissionReplayImpl.h"

namespace kvz {
namespace {

// The value is converted to text whatever its JSON type, so a msg_id of 12 is returned to the
// sender as "12".
std::string textOf(const Poco::JSON::Object& message, const char* key) {
    return message.get(key).convert<std::string>();
}

// Whether a non-empty recipient list names this plugin; an empty list addresses everyone.
bool addressedToPlugin(const Poco::JSON::Array& to) {
    // One matching entry is enough, wherever it stands in the list; the comparison is exact and
    // case-sensitive.
    for (std::size_t i = 0; i < to.size(); ++i) {
        if (to.get(i).convert<std::string>() == kPluginGuid) {
            return true;
        }
    }
    return to.size() == 0;
}

}  // namespace

// Reads the envelope one field at a time and stops at the first fault. The four strings start
// empty and fill as the checks pass, so each failure hands on exactly what has been read by then.
// A message that does not parse as an object throws out of this method.
void PluginMissionReplay::pushMessage(std::string message) {
    MessageTally tally(&m_impl->metrics(), &PluginMetrics::countBusMessage);
    const Poco::JSON::Object::Ptr request = JsonText::parseObject(message);
    std::string senderGuid;
    std::string api;
    std::string msgId;
    std::string seq;
    if (!request->has("guid")) {
        PluginLog::error(299, "no from_guid");
        // No reply is possible here, as the guid is the only return address a message has.
        return;
    }
    senderGuid = textOf(*request, "guid");
    if (!request->has("api")) {
        // At this point only senderGuid is filled, so the reply goes out with empty api, msg_id
        // and seq.
        return failBusMessage(senderGuid, api, msgId, seq, "no api to take", 312);
    }
    api = textOf(*request, "api");
    if (!request->has("msg_id")) {
        return failBusMessage(senderGuid, api, msgId, seq, "no msg_id", 326);
    }
    msgId = textOf(*request, "msg_id");
    if (!request->has("seq")) {
        // By now api and msg_id are known and the reply repeats them, which lets the sender match
        // it to its request; only seq is still empty.
        return failBusMessage(senderGuid, api, msgId, seq, "no seq", 339);
    }
    seq = textOf(*request, "seq");
    if (!request->has("to")) {
        return failBusMessage(senderGuid, api, msgId, seq, "no to", 381);
    }
    // Must come before the recipient test below, which dereferences the result of getArray().
    if (!request->isArray("to")) {
        return failBusMessage(senderGuid, api, msgId, seq, "to is not array", 371);
    }
    if (!addressedToPlugin(*request->getArray("to"))) {
        return failBusMessage(senderGuid, api, msgId, seq,
                              "to's  have no guid equal RoroviReduDazovuduvuvIriror", 360);
    }
    if (!request->has("data") || !request->isObject("data")) {
        return failBusMessage(senderGuid, api, msgId, seq, "no data or data is not json object",
                              408);
    }
    const Poco::JSON::Object::Ptr data = request->getObject("data");
    // The api is looked at only after the whole envelope has passed, so an unknown api with a
    // missing "data" is answered for the data, not for the api.
    if (api == "mrpAddRPRecord") {
        mrpAddRPRecord(JsonText::compact(data));
        // Skipped when mrpAddRPRecord() throws, so only a call that returned is marked as handled.
        // The sender gets no reply from this method on success.
        tally.handled();
        return;
    }
    PluginLog::error(396, "have no api to match");
    // This reply bypasses failBusMessage(), so the check against answering the plugin's own
    // messages is repeated.
    if (senderGuid != kPluginGuid) {
        Poco::JSON::Object reply;
        reply.set("msg", "have no api to match");
        sendBusReply(senderGuid, api, msgId, seq, JsonText::compact(reply));
    }
}

// Wraps the text as {"msg": text} for the reply and logs it under the given line number. The reply
// goes out first, so if sending throws, the error line is not written.
void PluginMissionReplay::failBusMessage(const std::string& senderGuid, const std::string& api,
                                         const std::string& msgId, const std::string& seq,
                                         const std::string& text, int line) {
    // A message that claims to come from this plugin is never answered: a reply delivered back
    // to it would otherwise be answered again, without end.
    if (senderGuid != kPluginGuid) {
        Poco::JSON::Object reply;
        reply.set("msg", text);
        sendBusReply(senderGuid, api, msgId, seq, JsonText::compact(reply));
    }
    PluginLog::error(line, text);
}

// Builds the reply envelope: the plugin's guid as sender, the request's api, msg_id and seq
// unchanged, and the request's sender as the one recipient.
void PluginMissionReplay::sendBusReply(std::string senderGuid, std::string api, std::string msgId,
                                       std::string seq, std::string dataText) {
    PluginLog::warning(254, "to_take_api is: %s", api);
    PluginLog::warning(255, "return other server data is: %s", dataText);
    Poco::JSON::Object envelope;
    envelope.set("guid", std::string(kPluginGuid));
    envelope.set("api", api);
    envelope.set("msg_id", msgId);
    envelope.set("seq", seq);
    Poco::JSON::Object::Ptr data;
    try {
        // The text is parsed back so that "data" is nested as an object and not as a quoted
        // string.
        data = new Poco::JSON::Object(*JsonText::parseObject(dataText));
    } catch (const std::exception& e) {
        data = new Poco::JSON::Object();
        data->set("msg", std::string(e.what()));
        // The fallback keeps "data" an object even when the text could not be parsed, with the
        // reason in "msg".
        data->set("code", -400);
    }
    envelope.set("data", data);
    Poco::JSON::Array::Ptr to = new Poco::JSON::Array();
    to->add(senderGuid);
    envelope.set("to", to);
    // An unset sender drops the reply quietly; both warnings above have been logged by then.
    if (m_messageSender) {
        m_messageSender(JsonText::compact(envelope));
    }
}

}  // namespace kvz
