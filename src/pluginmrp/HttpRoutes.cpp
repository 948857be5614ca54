// The HTTP front end: one POST route per operation under "/mukvz/mrp/".
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <sstream>

#include "kvz/Common.h"
#include "kvz/WebApiBasic.h"
#include "pluginmrp/OpsRoutes.h"
#include "pluginmrp/PluginLog.h"
#include "pluginmrp/PluginMissionReplay.h"
#include "pluginmrp/PluginMissionReplayImpl.h"
#include "pluginmrp/RpcClientNullError.h"

namespace kvz {
namespace {

constexpr const char* kMethodError = "use form-data, only POST method is allowed";

}  // namespace

void PluginMissionReplay::installWebApis() {
    const std::shared_ptr<WebApiBasic> api = webApi();
    if (!api) {
        return;
    }
    static const char* const names[] = {
        "mrpSetRPFileDir", "mrpGetRPFileDir",  "mrpAddRPRecord",  "mrpGetRPRecords",
        "mrpOpenReplay",   "mrpPauseReplay",   "mrpStopReplay",   "mrpGetPlanInfo",
        "mrpGetPlanList",  "mrpGetRPFileSize", "mrpGetRPFilePos", "mrpSetRPFilePos",
        "mrpGetRPSpeed",   "mrpSetRPSpeed",    "getConfig",       "setConfig",
    };
    for (const char* name : names) {
        api->apiRegist(std::string("/mukvz/mrp/") + name, routeHandler(m_impl, name));
    }
    OpsRoutes::install(*api, m_impl);
}

// The handler does not keep the plugin alive: it holds a weak reference to the plugin's state,
// so a request that arrives once the plugin object is gone fails like a request after stop,
// instead of reaching freed memory.
WebApiBasic::Handler PluginMissionReplay::routeHandler(std::weak_ptr<PluginMissionReplayImpl> impl,
                                                       const char* operation) {
    return [impl = std::move(impl), operation](Poco::Net::HTTPServerRequest& request,
                                               Poco::Net::HTTPServerResponse& response,
                                               const WebApiBasic::RouteParams&) {
        std::string body;
        std::string text;
        readPostBody(request, body, text);
        if (text.empty()) {
            const std::shared_ptr<PluginMissionReplayImpl> state = impl.lock();
            if (!state) {
                throw RpcClientNullError();
            }
            text = state->forward(operation, body);
        }
        response.send() << text;
    };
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
