#pragma once

#include <Poco/Net/HTTPRequestHandler.h>

#include <cstddef>
#include <memory>
#include <string>

namespace Poco {
class Logger;
}

namespace kvz {
class WebApiBasic;
}

namespace kvz::host {

// Serves one HTTP request from the route registry. The body is read first, at most
// kMaxRequestBody bytes (more: 413, connection closed); then the path's handler runs on a
// BufferedRequest and a BufferedResponse, and only after it has returned does anything go out:
//   no route                          404, makeJsonDefault(-1, "no route for <path>")
//   handler returned                  its status (200 unless it set one), its text as body,
//                                     Content-Type application/json unless it set one
//   exception "timeout or deferred"   504, makeJsonDefault(-1, what())
//   any other exception               502, makeJsonDefault(-1, what())
//
// Created by HttpRouteHandlerFactory for each request and destroyed by the server after
// handleRequest returns; runs on one server pool thread. handleRequest throws only what writing
// to the connection throws.
class HttpRouteHandler : public Poco::Net::HTTPRequestHandler {
  public:
    static constexpr std::size_t kMaxRequestBody = 16u * 1024u * 1024u;

    // tooLarge: the request announced a body over the limit; it is refused unread.
    HttpRouteHandler(std::shared_ptr<WebApiBasic> routes, Poco::Logger& log, bool tooLarge);
    HttpRouteHandler(const HttpRouteHandler&) = delete;
    HttpRouteHandler& operator=(const HttpRouteHandler&) = delete;

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

  private:
    void serve(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
               std::string body);
    void refuseTooLarge(Poco::Net::HTTPServerRequest& request,
                        Poco::Net::HTTPServerResponse& response);
    void fail(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
              const std::string& path, const std::string& what);

    std::shared_ptr<WebApiBasic> m_routes;
    Poco::Logger& m_log;
    bool m_tooLarge;
};

}  // namespace kvz::host
