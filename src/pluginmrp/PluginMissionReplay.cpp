#include "pluginmrp/PluginMissionReplay.h"

#include <Poco/Path.h>
#include <unistd.h>

#include <array>

#include "pluginmrp/PluginIdentity.h"
#include "pluginmrp/PluginMissionReplayImpl.h"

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

PluginMissionReplay::~PluginMissionReplay() { m_impl.reset(); }

void PluginMissionReplay::start(std::shared_ptr<WebApiBasic> webApi,
                                std::shared_ptr<MqttClient> mqttClient, std::string serverAddress,
                                unsigned short serverPort) {
    PluginBase::start(webApi, mqttClient, serverAddress, serverPort);
}

void PluginMissionReplay::stop() {}

void PluginMissionReplay::pushMessage(std::string) {}

}  // namespace kvz
