#pragma once

#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include <memory>

namespace Poco {
class Logger;
}

namespace kvz {
class WebApiBasic;
}

namespace kvz::host {

// Makes one HttpRouteHandler per request. A request whose Content-Length is over the body limit
// is marked for refusal here, before the server would answer "Expect: 100-continue", so such a
// client is never invited to send the body.
//
// Owned by the HTTPServer (Poco::SharedPtr); called on server pool threads, several at once.
// Throws nothing but std::bad_alloc.
class HttpRouteHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
  public:
    HttpRouteHandlerFactory(std::shared_ptr<WebApiBasic> routes, Poco::Logger& log);
    HttpRouteHandlerFactory(const HttpRouteHandlerFactory&) = delete;
    HttpRouteHandlerFactory& operator=(const HttpRouteHandlerFactory&) = delete;

    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest& request) override;

  private:
    std::shared_ptr<WebApiBasic> m_routes;
    Poco::Logger& m_log;
};

}  // namespace kvz::host
