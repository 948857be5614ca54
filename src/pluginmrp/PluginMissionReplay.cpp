#include "pluginmrp/PluginMissionReplay.h"

#include <Poco/Path.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

#include "kvz/MqttClient.h"
#include "kvz/WebApiBasic.h"
#include "pluginmrp/BusFrontEnd.h"
#include "pluginmrp/HttpFrontEnd.h"
#include "pluginmrp/LogLines.h"
#include "pluginmrp/MqttFrontEnd.h"
#include "pluginmrp/PluginIdentity.h"
#include "pluginmrp/PluginLog.h"
#include "pluginmrp/PluginMissionReplayImpl.h"
#include "rpc/rpc_client.h"

namespace kvz {
namespace {

// The path of the running executable (the host's, not this module's). The POCO of this platform
// has no Path::self, so the kernel's link is read directly.
std::string executablePath() {
    std::array<char, 4096> buffer{};
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) {
        throw std::runtime_error("cannot read the path of the running executable");
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace

std::shared_ptr<PluginMissionReplay> PluginMissionReplay::createInstance() {
    // Plain new with a separately allocated control block; if that allocation fails the
    // shared_ptr constructor deletes the object before rethrowing.
    return std::shared_ptr<PluginMissionReplay>(new PluginMissionReplay());
}

PluginMissionReplay::PluginMissionReplay() {
    m_impl = std::make_shared<PluginMissionReplayImpl>();
    m_pluginType = kPluginType;
    m_appDir = Poco::Path(executablePath()).parent().toString();
    m_guid = kPluginGuid;
}

PluginMissionReplay::~PluginMissionReplay() {
    // Withdraw the command topics first, so no new command starts, then take the link down, so a
    // call still waiting fails at once and the client's I/O thread has ended when this returns.
    // MQTT callbacks still running hold the state only weakly and find no client.
    try {
        if (m_impl->takeSubscribed()) {
            unsubscribeCommandTopics();
        }
        m_impl->replaceClient(nullptr);
    } catch (...) {
        // A destructor must not throw; what failed here cannot be reported to anyone.
    }
    m_impl.reset();
}

void PluginMissionReplay::start(std::shared_ptr<WebApiBasic> webApi,
                                std::shared_ptr<MqttClient> mqttClient, std::string serverAddress,
                                unsigned short serverPort) {
    // The ticket comes first: a stop from here on calls this start off.
    const std::uint64_t ticket = m_impl->beginStart();
    PluginBase::start(webApi, mqttClient, serverAddress, serverPort);
    m_impl->setReplyClient(mqttClient);

    // The new client is configured and connected while still private to this call; callers keep
    // using the previous one (or get "rpc client is null") until it is published. A start called
    // off meanwhile publishes nothing and installs nothing.
    auto client = std::make_shared<rpc::rpc_client>();
    m_impl->watchLink(*client, serverAddress, serverPort);
    client->set_auto_reconnect();
    m_impl->trackStart(ticket, client);
    bool settled = false;
    try {
        client->start_heartbeat(rpc::heartbeat_period_seconds);
        const bool linked = client->connect_to(serverAddress, serverPort);
        settled = true;
        m_impl->settleStart(ticket, client, [&] {
            if (!linked) {
                PluginLog::error(LogLines::kConnectFailed,
                                 "connect to sma micro service failed, address: %s, port: %d",
                                 serverAddress, static_cast<int>(serverPort));
            }
            installWebApis();
            installMqttApis();
        });
    } catch (const std::exception& e) {
        if (!settled) {
            m_impl->settleStart(ticket, client, [] {});
        }
        PluginLog::error(LogLines::kConnectThrew,
                         "connect to sma micro service failed, address: %s, port: %d, reason: %s",
                         serverAddress, static_cast<int>(serverPort), std::string(e.what()));
    }
}

void PluginMissionReplay::stop() {
    m_impl->stopAll([this] {
        m_impl->takeSubscribed();
        unsubscribeCommandTopics();
    });
}

void PluginMissionReplay::pushMessage(std::string message) {
    BusFrontEnd(m_impl, m_messageSender).handle(message);
}

void PluginMissionReplay::installWebApis() {
    if (const std::shared_ptr<WebApiBasic> api = webApi()) {
        HttpFrontEnd(m_impl).install(*api);
    }
}

void PluginMissionReplay::installMqttApis() {
    if (const std::shared_ptr<MqttClient> mqtt = mqttClient()) {
        MqttFrontEnd(m_impl).subscribe(*mqtt);
    }
}

void PluginMissionReplay::unsubscribeCommandTopics() {
    if (const std::shared_ptr<MqttClient> mqtt = mqttClient()) {
        MqttFrontEnd::unsubscribe(*mqtt);
    }
}

}  // namespace kvz
