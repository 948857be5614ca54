#include "host/HttpRouteHandler.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include "host/FailedCallAnswer.h"
#include "host/HttpAnswer.h"
#include "host/HttpExchange.h"
#include "host/LogText.h"
#include "kvz/WebApiBasic.h"

namespace kvz::host {
namespace {

using Poco::Net::HTTPResponse;

std::string pathOf(const Poco::URI& uri) {
    return uri.getPath().empty() ? "/" : uri.getPath();
}

}  // namespace

HttpRouteHandler::HttpRouteHandler(std::shared_ptr<WebApiBasic> routes, Poco::Logger& log)
    : m_routes(std::move(routes)), m_log(log) {}

HttpRouteHandler::~HttpRouteHandler() {
    if (const std::size_t leftOut = m_failureLines.takeLeftOut(); leftOut > 0) {
        m_log.warning("failed calls: lines left out since the last one: %z", leftOut);
    }
}

std::string HttpRouteHandler::serve(HttpExchange& exchange) const {
    BufferedRequest& request = exchange.request;
    Poco::URI uri;
    try {
        uri = Poco::URI(request.getURI());
    } catch (const Poco::SyntaxException& e) {
        return fail(exchange, request.getURI(), HTTPResponse::HTTP_BAD_REQUEST, e.displayText());
    }
    const std::string path = pathOf(uri);
    const WebApiBasic::Handler handler = m_routes->find(path);
    if (!handler) {
        return HttpAnswer::json(HTTPResponse::HTTP_NOT_FOUND, "no route for " + path, &request,
                                exchange.keepAlive);
    }
    WebApiBasic::RouteParams params;
    for (const auto& [name, value] : uri.getQueryParameters()) {
        params.emplace(name, value);
    }
    try {
        handler(request, exchange.response, params);
    } catch (...) {
        const FailedCallAnswer answer = FailedCallAnswer::of(std::current_exception());
        return fail(exchange, path, answer.status, answer.message, answer.retryAfter);
    }
    return HttpAnswer::fromResponse(exchange.response, request, exchange.keepAlive);
}

bool HttpRouteHandler::isStatusRoute(const std::string& target) const {
    const std::string path = target.substr(0, target.find_first_of("?#"));
    return m_routes->kindOf(path) == WebApiBasic::RouteKind::status;
}

std::string HttpRouteHandler::fail(HttpExchange& exchange, const std::string& path, int status,
                                   const std::string& what, std::chrono::seconds retryAfter) const {
    if (const LogRateBound::Admission line = m_failureLines.admit(); line.write) {
        m_log.warning("%s %s failed: %s%s", LogText::escaped(exchange.request.getMethod(), 32),
                      LogText::escaped(path), what, LogRateBound::leftOutNote(line.leftOut));
    }
    return HttpAnswer::json(status, what, &exchange.request, exchange.keepAlive, retryAfter);
}

}  // namespace kvz::host
