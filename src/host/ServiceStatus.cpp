#include "host/ServiceStatus.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerParams.h>

#include "host/http/HttpExchange.h"
#include "kvz/WebApiBasic.h"

namespace kvz::host::ServiceStatus {
namespace {

constexpr const char* kHealthPath = "/mukvz/mrp/health";

std::string member(const Poco::JSON::Object& health, const std::string& name) {
    return health.has(name) ? health.get(name).toString() : "";
}

}  // namespace

std::string fromHealth(const std::string& http, int status, const std::string& body) {
    std::string text = "serving http on " + http;
    Poco::JSON::Object::Ptr health;
    try {
        health = Poco::JSON::Parser().parse(body).extract<Poco::JSON::Object::Ptr>();
    } catch (const Poco::Exception&) {
    }
    if (!health) {
        return text + "; health answers " + std::to_string(status) + " without a JSON object";
    }
    const std::string link = member(*health, "link");
    text += "; sma micro service " + member(*health, "server") + " link " +
            (link.empty() ? "unknown" : link);
    if (link == "up" && member(*health, "answering") == "false") {
        text += " but not answering";
    }
    if (member(*health, "simulated") == "true") {
        text += " (embedded simulator)";
    }
    if (const std::string mqtt = member(*health, "mqtt"); !mqtt.empty()) {
        text += "; mqtt " + mqtt;
    }
    return text + (status == 200 ? "; healthy" : "; not healthy (" + std::to_string(status) + ")");
}

std::string describe(const WebApiBasic& routes, const std::string& http) {
    const WebApiBasic::Handler handler = routes.find(kHealthPath);
    if (!handler) {
        return "serving http on " + http + "; no health route";
    }
    const Poco::Net::HTTPServerParams::Ptr params(new Poco::Net::HTTPServerParams);
    const Poco::Net::SocketAddress local("127.0.0.1", 0);
    HttpExchange exchange(*params, local, local);
    exchange.request.setMethod(Poco::Net::HTTPRequest::HTTP_GET);
    exchange.request.setURI(kHealthPath);
    try {
        handler(exchange.request, exchange.response, {});
    } catch (...) {
        return "serving http on " + http + "; health route failed";
    }
    return fromHealth(http, static_cast<int>(exchange.response.getStatus()),
                      exchange.response.body());
}

}  // namespace kvz::host::ServiceStatus
