#pragma once

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/ThreadPool.h>

#include <memory>

#include "host/HostOptions.h"

namespace Poco {
class Logger;
namespace Net {
class HTTPServer;
}
}  // namespace Poco

namespace kvz {
class WebApiBasic;
}

namespace kvz::host {

// The host's HTTP server: a Poco::Net::HTTPServer with keep-alive on and a pool of its own worker
// threads (at least 16, two per core on larger machines), serving the route registry through
// HttpRouteHandler.
//
// Owned by the Host; its members are called on the Host's thread. The constructor binds the
// listening socket and throws Poco::Net exceptions when it cannot. Route handlers run on the pool
// threads until join() has returned.
class HttpFrontServer {
  public:
    HttpFrontServer(std::shared_ptr<WebApiBasic> routes, const Endpoint& where, Poco::Logger& log);
    HttpFrontServer(const HttpFrontServer&) = delete;
    HttpFrontServer& operator=(const HttpFrontServer&) = delete;
    ~HttpFrontServer();

    void start();
    // The address the socket is bound to (with the port picked when 0 was asked for).
    Poco::Net::SocketAddress address() const { return m_address; }
    // Stops accepting and shuts the open connections down; handlers still running go on.
    void stopAccepting();
    // Waits until every server thread is idle, i.e. no route handler runs any more.
    void join();

    static int workerThreads();
    // Keep-alive, timeouts, worker and queue limits of the server (also used by the benchmark's
    // bare echo server, which must run with the same ones).
    static Poco::Net::HTTPServerParams::Ptr serverParams();

  private:
    Poco::ThreadPool m_pool;
    std::unique_ptr<Poco::Net::HTTPServer> m_server;
    Poco::Net::SocketAddress m_address;
    bool m_stopped = false;
};

}  // namespace kvz::host
