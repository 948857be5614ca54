#pragma once

#include <Poco/JSON/Object.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "e2e/HostProcess.h"
#include "e2e/HttpProbe.h"
#include "e2e/MqttProbe.h"

namespace kvz::test_support {

// The plugin GUID, its command topic for the first client application, and a sender GUID for
// bus messages, as the front ends expect them.
inline constexpr const char* kPluginGuid = "{DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30}";
inline constexpr const char* kCommandTopic =
    "/mukvz/mrp/FBE242B9-B226-4401-A340-36ABD4D753AD/DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30/cmd";
inline constexpr const char* kSenderGuid = "{0E2E0E2E-0000-4000-8000-00000000E2E0}";

// Parses a JSON object text; throws Poco JSON exceptions when it is none.
Poco::JSON::Object::Ptr parseObject(const std::string& text);
std::string compact(const Poco::JSON::Object::Ptr& object);

// An mrpGetRPSpeed "request" command with the given mission id and sender, as a client publishes
// it; and the mission id of a "response" record, or nothing for anything else (the commands
// themselves, or text that is no JSON object).
std::string speedCommand(const std::string& missionId, const std::string& from);
std::optional<std::string> responseMission(const MqttProbe::Message& message);

// One of the ways a test calls an operation of the running host: operation name and argument
// text in, result text out. Throws std::runtime_error when no answer comes.
class FrontEnd {
  public:
    virtual ~FrontEnd() = default;
    virtual std::string call(const std::string& operation, const std::string& argument) = 0;
};

// POST /mukvz/mrp/<operation> with the argument as body; the reply must be 200.
class HttpFrontEnd : public FrontEnd {
  public:
    explicit HttpFrontEnd(unsigned short port) : m_probe(port) {}
    std::string call(const std::string& operation, const std::string& argument) override;

  private:
    HttpProbe m_probe;
};

// A "request" command on the first client's command topic, answered by a "response" with the
// same api and mission id on that topic. The probe must already be subscribed to the topic.
class MqttFrontEnd : public FrontEnd {
  public:
    explicit MqttFrontEnd(MqttProbe& probe) : m_probe(probe) {}
    std::string call(const std::string& operation, const std::string& argument) override;

  private:
    MqttProbe& m_probe;
    int m_missions = 0;
};

// A bus message on the host's standard input. Only mrpAddRPRecord is served on the bus and a
// success gets no answer, so the result is checked through another front end: call() returns
// "{}" after the message was written.
class BusFrontEnd : public FrontEnd {
  public:
    explicit BusFrontEnd(HostProcess& host) : m_host(host) {}
    std::string call(const std::string& operation, const std::string& argument) override;

    // The envelope of one bus message for the plugin.
    static std::string envelope(const std::string& api, const std::string& data, int msgId);

  private:
    HostProcess& m_host;
    int m_messages = 0;
};

}  // namespace kvz::test_support
