#include "host/http/HttpRouteHandler.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/URI.h>

#include <string_view>

#include "host/http/FailedCallAnswer.h"
#include "host/http/HttpAnswer.h"
#include "host/http/HttpExchange.h"
#include "host/log/LogText.h"
#include "kvz/WebApiBasic.h"

namespace kvz::host {
namespace {

using Poco::Net::HTTPResponse;

// The request target's path and query, as sent: nothing is decoded or normalised, so a route is
// served only for the very bytes it was registered with, and whatever stands in front of the host
// and looks at the path sees the path the host routes. Origin form ("/path?query") and absolute
// form ("http://host/path?query", the path "/" when it has none); any other target ("*", an
// authority) is a path that no route has.
struct Target {
    std::string_view path;
    std::string_view query;
};

Target split(std::string_view target) {
    std::string_view rest = target;
    if (!rest.empty() && rest.front() != '/') {
        const std::size_t scheme = rest.find("://");
        if (scheme != std::string_view::npos && rest.find('/') > scheme) {
            rest = rest.substr(scheme + 3);
            const std::size_t pathAt = rest.find_first_of("/?");
            rest = pathAt == std::string_view::npos ? std::string_view() : rest.substr(pathAt);
        }
    }
    const std::size_t question = rest.find('?');
    Target parts{rest.substr(0, question), std::string_view()};
    if (question != std::string_view::npos) {
        parts.query = rest.substr(question + 1);
    }
    if (parts.path.empty() && rest.size() != target.size()) {
        parts.path = "/";
    }
    return parts;
}

// The query's parameters, decoded; false when a parameter has a malformed percent escape.
bool queryParams(std::string_view query, WebApiBasic::RouteParams& params) {
    if (query.empty()) {
        return true;
    }
    Poco::URI uri;
    uri.setRawQuery(std::string(query));
    try {
        for (const auto& [name, value] : uri.getQueryParameters()) {
            params.emplace(name, value);
        }
    } catch (const Poco::SyntaxException&) {
        return false;
    }
    return true;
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
    const Target target = split(request.getURI());
    const std::string path(target.path);
    const WebApiBasic::Handler handler = m_routes->find(path);
    if (!handler) {
        return HttpAnswer::json(HTTPResponse::HTTP_NOT_FOUND,
                                "no route for " + LogText::escaped(path), &request,
                                exchange.keepAlive);
    }
    WebApiBasic::RouteParams params;
    if (!queryParams(target.query, params)) {
        return fail(exchange, path, HTTPResponse::HTTP_BAD_REQUEST,
                    "malformed query in the request target (a % not followed by two hex digits)");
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
    return m_routes->kindOf(std::string(split(target).path)) == WebApiBasic::RouteKind::status;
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
