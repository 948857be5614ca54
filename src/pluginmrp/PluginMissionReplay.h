#pragma once

#include <memory>
#include <string>

#include "kvz/Export.h"
#include "kvz/PluginBase.h"

namespace kvz {

class PluginMissionReplayImpl;

// The mission-replay plugin: forwards sixteen replay operations, reached over HTTP, MQTT and the
// host bus, to the SMA micro service over one RPC link.
//
// Created only through createInstance and owned by the host through std::shared_ptr. Host threads
// call every public operation, possibly several at once.
class KVZ_EXPORT PluginMissionReplay : public PluginBase {
public:
    static std::shared_ptr<PluginMissionReplay> createInstance();

    ~PluginMissionReplay() override;

    void start(std::shared_ptr<WebApiBasic> webApi, std::shared_ptr<MqttClient> mqttClient,
               std::string serverAddress, unsigned short serverPort) override;
    void stop() override;
    void pushMessage(std::string message) override;

private:
    PluginMissionReplay();

    std::shared_ptr<PluginMissionReplayImpl> m_impl;
};

}  // namespace kvz
