#pragma once

#include <memory>
#include <string>

#include "host/LogRateBound.h"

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
// the answer made:
//   no route                          404, makeJsonDefault(-1, "no route for <path>")
//   URI that does not parse           400, makeJsonDefault(-1, <why>)
//   handler returned                  its status (200 unless it set one), its text as body,
//                                     Content-Type application/json unless it set one
//   std::length_error                 413, makeJsonDefault(-1, what()) (a call too long for the
//                                     RPC link)
//   std::out_of_range                 504, makeJsonDefault(-1, what()) (the RPC client's
//                                     "timeout or deferred")
//   any other exception               502, makeJsonDefault(-1, what()) (displayText() for POCO's)
// Every failure is logged as one warning line, at most LogRateBound's 10 in any minute; the next
// line written, or one at destruction, says how many were left out. The connection stays usable
// after each of them.
//
// Owned by the HttpFrontServer; serve() runs on worker threads, several at once, and never on an
// I/O thread. serve() throws nothing but std::bad_alloc.
class HttpRouteHandler {
  public:
    HttpRouteHandler(std::shared_ptr<WebApiBasic> routes, Poco::Logger& log);
    HttpRouteHandler(const HttpRouteHandler&) = delete;
    HttpRouteHandler& operator=(const HttpRouteHandler&) = delete;
    ~HttpRouteHandler();

    std::string serve(HttpExchange& exchange) const;

  private:
    std::string fail(HttpExchange& exchange, const std::string& path, int status,
                     const std::string& what) const;

    std::shared_ptr<WebApiBasic> m_routes;
    Poco::Logger& m_log;
    mutable LogRateBound m_failureLines;
};

}  // namespace kvz::host
