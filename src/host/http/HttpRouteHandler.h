#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "host/log/LogRateBound.h"

namespace Poco {
class Logger;
}

namespace kvz {
class WebApiBasic;
}

namespace kvz::host {

struct HttpExchange;

// Runs the route of one complete request and makes the bytes of its answer. The path's handler
// runs on the exchange's BufferedRequest and BufferedResponse, and only after it has returned is
// the answer made. The route is the request target's path as sent, up to any "?": nothing in it
// is decoded or normalised, so a path with a percent-encoded octet or a dot segment matches no
// route registered without one (what a balancer in front of the host sees is what is routed).
//   no route                          404, makeJsonDefault(-1, "no route for <path>"), the path
//                                     escaped as in a log line (printable ASCII only)
//   query with a malformed escape     400, makeJsonDefault(-1, <the host's own reason>)
//   handler returned                  its status (200 unless it set one), its text as body,
//                                     Content-Type application/json unless it set one
//   handler threw                     as FailedCallAnswer says: 503 with Retry-After for a link
//                                     that is down, 504 for a timeout, 413 for a call too long
//                                     for the RPC link, 502 for the rest
// Every failure is logged as one warning line, at most LogRateBound's 10 in any minute; the next
// line written, or one at destruction, says how many were left out. The connection stays usable
// after each of them.
//
// Owned by the HttpFrontServer; serve() runs on worker threads, several at once, and never on an
// I/O thread; isStatusRoute() runs on the I/O threads. serve() throws nothing but std::bad_alloc.
class HttpRouteHandler {
  public:
    HttpRouteHandler(std::shared_ptr<WebApiBasic> routes, Poco::Logger& log);
    HttpRouteHandler(const HttpRouteHandler&) = delete;
    HttpRouteHandler& operator=(const HttpRouteHandler&) = delete;
    ~HttpRouteHandler();

    std::string serve(HttpExchange& exchange) const;
    // Whether the request target's path is a status route (WebApiBasic::RouteKind::status),
    // which runs apart from the calls. Any thread; cheap enough for an I/O thread.
    bool isStatusRoute(const std::string& target) const;

  private:
    std::string fail(HttpExchange& exchange, const std::string& path, int status,
                     const std::string& what,
                     std::chrono::seconds retryAfter = std::chrono::seconds(0)) const;

    std::shared_ptr<WebApiBasic> m_routes;
    Poco::Logger& m_log;
    mutable LogRateBound m_failureLines;
};

}  // namespace kvz::host
