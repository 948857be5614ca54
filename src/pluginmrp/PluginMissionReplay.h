#pragma once

#include <memory>
#include <string>

#include "kvz/Export.h"
#include "kvz/PluginBase.h"
#include "kvz/WebApiBasic.h"

namespace kvz {

class PluginMissionReplayImpl;

// The mission-replay plugin: forwards the replay operations, reached over HTTP, MQTT and the
// host bus, to the SMA micro service over one RPC link. The plugin object starts and stops the
// link and its three front ends (HttpFrontEnd, MqttFrontEnd, BusFrontEnd), which reach the
// operations (Operations.h) through the plugin's state; pushMessage hands each bus message over.
//
// Created only through createInstance and owned by the host through std::shared_ptr. Host threads
// call every public operation, possibly several at once; the route handlers, MQTT callbacks and
// pushMessage run on the host's HTTP, MQTT and bus threads. start and stop replace the RPC client
// atomically and shut the replaced one down, so a call in flight fails at once rather than running
// on a destroyed client. start and stop may overlap: a stop, or a later start, calls off a start
// that still waits for its link, which then ends at once and leaves no client, route or
// subscription of its own behind. An operation called through a front end throws
// RpcClientNullError (a std::exception with the text "rpc client is null") when there is no
// client, and otherwise the RPC client's call exceptions; pushMessage passes them on.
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

    void installWebApis();
    void installMqttApis();
    void unsubscribeCommandTopics();

    std::shared_ptr<PluginMissionReplayImpl> m_impl;
};

}  // namespace kvz
