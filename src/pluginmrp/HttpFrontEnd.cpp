#include "pluginmrp/HttpFrontEnd.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <sstream>
#include <utility>

#include "kvz/Common.h"
#include "operations/Operations.h"
#include "pluginmrp/LineBound.h"
#include "pluginmrp/LogLines.h"
#include "pluginmrp/OperatorRoutes.h"
#include "pluginmrp/PluginLog.h"
#include "pluginmrp/PluginMissionReplayImpl.h"
#include "pluginmrp/RpcClientNullError.h"

namespace kvz {
namespace {

constexpr const char* kMethodError = "use form-data, only POST method is allowed";

// The bound of the method lines, shared by every operation route; when the last route goes, what
// no later line carried is logged.
std::shared_ptr<LineBound> makeMethodLines() {
    return std::shared_ptr<LineBound>(new LineBound, [](LineBound* bound) {
        if (const std::size_t leftOut = bound->takeLeftOut(); leftOut > 0) {
            PluginLog::error(LogLines::kPostOnly, "%s: lines left out since the last one: %z",
                             std::string(kMethodError), leftOut);
        }
        delete bound;
    });
}

}  // namespace

HttpFrontEnd::HttpFrontEnd(std::weak_ptr<PluginMissionReplayImpl> plugin)
    : m_plugin(std::move(plugin)) {}

void HttpFrontEnd::install(WebApiBasic& api) const {
    const std::shared_ptr<LineBound> methodLines = makeMethodLines();
    for (const char* name : Operations::inRouteOrder()) {
        api.apiRegist(std::string("/mukvz/mrp/") + name, routeHandler(name, methodLines));
    }
    OperatorRoutes::install(api, m_plugin);
}

WebApiBasic::Handler HttpFrontEnd::routeHandler(const char* operation,
                                                std::shared_ptr<LineBound> methodLines) const {
    return [plugin = m_plugin, operation, methodLines = std::move(methodLines)](
               Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
               const WebApiBasic::RouteParams&) {
        std::string body;
        std::string text;
        readPostBody(request, *methodLines, body, text);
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

void HttpFrontEnd::readPostBody(Poco::Net::HTTPServerRequest& request, LineBound& methodLines,
                                std::string& body, std::string& error) {
    if (request.getMethod() != Poco::Net::HTTPRequest::HTTP_POST) {
        if (std::size_t leftOut = 0; methodLines.admit(leftOut)) {
            PluginLog::error(LogLines::kPostOnly,
                             std::string(kMethodError) + LineBound::note(leftOut));
        }
        error = makeJsonDefault(-1, kMethodError);
        return;
    }
    std::ostringstream content;
    content << request.stream().rdbuf();
    body = content.str();
}

}  // namespace kvz
