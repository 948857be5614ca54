#include "pluginmrp/HttpFrontEnd.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <sstream>
#include <utility>

#include "kvz/Common.h"
#include "operations/Operations.h"
#include "pluginmrp/LogLines.h"
#include "pluginmrp/OperatorRoutes.h"
#include "pluginmrp/PluginLog.h"
#include "pluginmrp/PluginMissionReplayImpl.h"
#include "pluginmrp/RpcClientNullError.h"

namespace kvz {
namespace {

constexpr const char* kMethodError = "use form-data, only POST method is allowed";

}  // namespace

HttpFrontEnd::HttpFrontEnd(std::weak_ptr<PluginMissionReplayImpl> plugin)
    : m_plugin(std::move(plugin)) {}

void HttpFrontEnd::install(WebApiBasic& api) const {
    for (const char* name : Operations::inRouteOrder()) {
        api.apiRegist(std::string("/mukvz/mrp/") + name, routeHandler(name));
    }
    OperatorRoutes::install(api, m_plugin);
}

WebApiBasic::Handler HttpFrontEnd::routeHandler(const char* operation) const {
    return [plugin = m_plugin, operation](Poco::Net::HTTPServerRequest& request,
                                          Poco::Net::HTTPServerResponse& response,
                                          const WebApiBasic::RouteParams&) {
        std::string body;
        std::string text;
        readPostBody(request, body, text);
        if (text.empty()) {
            const std::shared_ptr<PluginMissionReplayImpl> state = plugin.lock();
            if (!state) {
                throw RpcClientNullError();
            }
            text = state->forward(operation, body);
        }
        response.send() << text;
    };
}

void HttpFrontEnd::readPostBody(Poco::Net::HTTPServerRequest& request, std::string& body,
                                std::string& error) {
    if (request.getMethod() != Poco::Net::HTTPRequest::HTTP_POST) {
        PluginLog::error(LogLines::kPostOnly, kMethodError);
        error = makeJsonDefault(-1, kMethodError);
        return;
    }
    std::ostringstream content;
    content << request.stream().rdbuf();
    body = content.str();
}

}  // namespace kvz
