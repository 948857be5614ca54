// The HTTP front end: one POST route per operation under "/mukvz/mrp/".
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <sstream>

#include "kvz/Common.h"
#include "kvz/WebApiBasic.h"
#include "pluginmrp/PluginLog.h"
#include "pluginmrp/PluginMissionReplay.h"

namespace kvz {
namespace {

constexpr const char* kMethodError = "use form-data, only POST method is allowed";

}  // namespace

void PluginMissionReplay::installWebApis() {
    const std::shared_ptr<WebApiBasic> api = webApi();
    if (!api) {
        return;
    }
    using Member = std::string (PluginMissionReplay::*)(std::string);
    struct Route {
        const char* name;
        Member operation;
    };
    static const Route routes[] = {
        {"mrpSetRPFileDir", &PluginMissionReplay::mrpSetRPFileDir},
        {"mrpGetRPFileDir", &PluginMissionReplay::mrpGetRPFileDir},
        {"mrpAddRPRecord", &PluginMissionReplay::mrpAddRPRecord},
        {"mrpGetRPRecords", &PluginMissionReplay::mrpGetRPRecords},
        {"mrpOpenReplay", &PluginMissionReplay::mrpOpenReplay},
        {"mrpPauseReplay", &PluginMissionReplay::mrpPauseReplay},
        {"mrpStopReplay", &PluginMissionReplay::mrpStopReplay},
        {"mrpGetPlanInfo", &PluginMissionReplay::mrpGetPlanInfo},
        {"mrpGetPlanList", &PluginMissionReplay::mrpGetPlanList},
        {"mrpGetRPFileSize", &PluginMissionReplay::mrpGetRPFileSize},
        {"mrpGetRPFilePos", &PluginMissionReplay::mrpGetRPFilePos},
        {"mrpSetRPFilePos", &PluginMissionReplay::mrpSetRPFilePos},
        {"mrpGetRPSpeed", &PluginMissionReplay::mrpGetRPSpeed},
        {"mrpSetRPSpeed", &PluginMissionReplay::mrpSetRPSpeed},
        {"getConfig", &PluginMissionReplay::getConfig},
        {"setConfig", &PluginMissionReplay::setConfig},
    };
    for (const Route& route : routes) {
        // The handler holds a plain pointer: the host keeps requests away from a destroyed plugin.
        api->apiRegist(std::string("/mukvz/mrp/") + route.name,
                       [this, operation = route.operation](Poco::Net::HTTPServerRequest& request,
                                                           Poco::Net::HTTPServerResponse& response,
                                                           const WebApiBasic::RouteParams&) {
                           std::string body;
                           std::string text;
                           readPostBody(request, body, text);
                           if (text.empty()) {
                               text = (this->*operation)(body);
                           }
                           response.send() << text;
                       });
    }
}

void PluginMissionReplay::readPostBody(Poco::Net::HTTPServerRequest& request, std::string& body,
                                       std::string& error) {
    if (request.getMethod() != Poco::Net::HTTPRequest::HTTP_POST) {
        PluginLog::error(597, kMethodError);
        error = makeJsonDefault(-1, kMethodError);
        return;
    }
    std::ostringstream content;
    content << request.stream().rdbuf();
    body = content.str();
}

}  // namespace kvz
