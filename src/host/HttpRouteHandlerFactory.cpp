/*
 * Creates the handler for each request and, from the declared body length alone, tells it whether
 * the request is too large.
 */
#include "host/HttpRouteHandlerFactory.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include "host/HttpRouteHandler.h"

namespace kvz::host {

HttpRouteHandlerFactory::HttpRouteHandlerFactory(std::shared_ptr<WebApiBasic> routes,
                                                 Poco::Logger& log)
    : m_routes(std::move(routes)), m_log(log) {}

Poco::Net::HTTPRequestHandler* HttpRouteHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request) {
    // A body of exactly the limit passes, and a request without Content-Length, such as a chunked
    // one, is not marked here.
    const bool tooLarge =
        request.hasContentLength() &&
        request.getContentLength64() > static_cast<Poco::Int64>(HttpRouteHandler::kMaxRequestBody);
    if (tooLarge) {
        // A status other than 200 keeps the server from sending "100 Continue".
        request.response().setStatus(Poco::Net::HTTPResponse::HTTP_REQUESTENTITYTOOLARGE);
    }
    return new HttpRouteHandler(m_routes, m_log, tooLarge);
}

}  // namespace kvz::host
