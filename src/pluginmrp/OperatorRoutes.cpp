#include "pluginmrp/OperatorRoutes.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <chrono>

#include "pluginmrp/JsonText.h"
#include "pluginmrp/LinkHealth.h"
#include "pluginmrp/PluginMetrics.h"
#include "pluginmrp/PluginMissionReplayImpl.h"

namespace kvz::OperatorRoutes {
namespace {

using Poco::Net::HTTPResponse;
using Plugin = std::weak_ptr<PluginMissionReplayImpl>;

void serveHealth(const Plugin& plugin, Poco::Net::HTTPServerResponse& response) {
    const std::shared_ptr<PluginMissionReplayImpl> state = plugin.lock();
    const LinkHealth health = state ? state->linkHealth(true) : LinkHealth();
    response.setStatusAndReason(health.up && health.answering
                                    ? HTTPResponse::HTTP_OK
                                    : HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
    response.setContentType("application/json");
    response.send() << healthText(health);
}

void serveMetrics(const Plugin& plugin, Poco::Net::HTTPServerResponse& response) {
    const std::shared_ptr<PluginMissionReplayImpl> state = plugin.lock();
    if (!state) {
        response.setStatusAndReason(HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
        response.setContentType("text/plain");
        response.send() << "the plugin is gone\n";
        return;
    }
    const std::string text = state->metrics().scrape();
    response.setContentType(PluginMetrics::kContentType);
    response.send() << text;
}

}  // namespace

void install(WebApiBasic& api, const Plugin& plugin) {
    api.apiRegist(kHealthPath,
                  [plugin](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response,
                           const WebApiBasic::RouteParams&) { serveHealth(plugin, response); });
    api.apiRegist(kMetricsPath,
                  [plugin](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response,
                           const WebApiBasic::RouteParams&) { serveMetrics(plugin, response); });
}

std::string healthText(const LinkHealth& health) {
    Poco::JSON::Object body;
    body.set("answering", health.answering);
    body.set("link", health.up ? "up" : "down");
    if (!health.mqtt.empty()) {
        body.set("mqtt", health.mqtt);
    }
    body.set("plugin", health.started ? "started" : "stopped");
    body.set("server", health.server);
    if (health.simulated) {
        body.set("simulated", true);
    }
    body.set("seconds_in_state",
             std::chrono::duration_cast<std::chrono::seconds>(health.inState).count());
    body.set("reconnections", health.reconnections);
    return JsonText::compact(body);
}

}  // namespace kvz::OperatorRoutes
