#pragma once

#include <functional>
#include <memory>
#include <string>

namespace kvz {

class PluginMissionReplayImpl;

// The host message-bus front end: checks a message's envelope, forwards the data of an
// mrpAddRPRecord message to that operation, and answers an envelope it cannot serve through the
// plugin's message sender, unless the message claims to come from the plugin itself.
//
// Threads: the host's bus thread, which the plugin's pushMessage hands each message to. Holds
// the plugin's state weakly and the plugin's message sender by reference: made for one message
// by the plugin object, which outlives it. Throws what the JSON parser throws for a message that
// is not a JSON object, RpcClientNullError without a plugin or client, and whatever the RPC
// client's call throws.
class BusFrontEnd {
  public:
    using Sender = std::function<void(std::string)>;

    BusFrontEnd(std::weak_ptr<PluginMissionReplayImpl> plugin, const Sender& sender);

    void handle(const std::string& message) const;

  private:
    // What a reply names of the message it answers, read as the checks pass.
    struct Envelope {
        std::string senderGuid;
        std::string api;
        std::string msgId;
        std::string seq;
    };

    void fail(const Envelope& envelope, const std::string& text, int line) const;
    void sendReply(const Envelope& envelope, const std::string& dataText) const;

    std::weak_ptr<PluginMissionReplayImpl> m_plugin;
    const Sender& m_sender;
};

}  // namespace kvz
