#pragma once

#include <memory>
#include <string>

#include "kvz/Export.h"
#include "kvz/PluginBase.h"
#include "kvz/WebApiBasic.h"

namespace Poco::Net {
class HTTPServerRequest;
}

namespace kvz {

class PluginMissionReplayImpl;

// The mission-replay plugin: forwards sixteen replay operations, reached over HTTP, MQTT and the
// host bus, to the SMA micro service over one RPC link.
//
// Created only through createInstance and owned by the host through std::shared_ptr. Host threads
// call every public operation, possibly several at once; the route handlers, MQTT callbacks and
// pushMessage run on the host's HTTP, MQTT and bus threads. start and stop replace the RPC client
// atomically and shut the replaced one down, so a call in flight fails at once rather than running
// on a destroyed client. start and stop may overlap: a stop, or a later start, calls off a start
// that still waits for its link, which then ends at once and leaves no client, route or
// subscription of its own behind. The operations throw RpcClientNullError (a std::exception with
// the text "rpc client is null") when there is no client, and otherwise the RPC client's call
// exceptions.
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
    void subscribeCommandTopic(const std::string& clientGuid, const std::string& pluginGuid);
    void unsubscribeCommandTopics();
    static WebApiBasic::Handler routeHandler(std::weak_ptr<PluginMissionReplayImpl> impl,
                                             const char* operation);
    static void readPostBody(Poco::Net::HTTPServerRequest& request, std::string& body,
                             std::string& error);
    void sendBusReply(std::string senderGuid, std::string api, std::string msgId, std::string seq,
                      std::string dataText);
    void failBusMessage(const std::string& senderGuid, const std::string& api,
                        const std::string& msgId, const std::string& seq, const std::string& text,
                        int line);

    // The sixteen operations: each forwards its argument text to the RPC of its own name and
    // returns the result text.
    std::string mrpSetRPFileDir(std::string json);
    std::string mrpGetRPFileDir(std::string json);
    std::string mrpAddRPRecord(std::string json);
    std::string mrpGetRPRecords(std::string json);
    std::string mrpOpenReplay(std::string json);
    std::string mrpPauseReplay(std::string json);
    std::string mrpStopReplay(std::string json);
    std::string mrpGetPlanInfo(std::string json);
    std::string mrpGetPlanList(std::string json);
    std::string getConfig(std::string json);
    std::string setConfig(std::string json);
    std::string mrpGetRPFileSize(std::string json);
    std::string mrpGetRPFilePos(std::string json);
    std::string mrpSetRPFilePos(std::string json);
    std::string mrpGetRPSpeed(std::string json);
    std::string mrpSetRPSpeed(std::string json);

    std::shared_ptr<PluginMissionReplayImpl> m_impl;
};

}  // namespace kvz
