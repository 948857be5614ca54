#pragma once

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SocketAddress.h>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/HostOptions.h"
#include "host/http/HttpServerSettings.h"

namespace Poco {
class Logger;
}

namespace kvz {
class WebApiBasic;
}

namespace kvz::host {

class HttpIoLoop;
struct HttpService;

// The host's HTTP server. A few I/O threads (HttpIoLoop) own every connection: they read and
// parse requests, keep the deadlines and write the answers, so a client that trickles its request
// or idles on a kept-alive connection costs a socket and a little memory but no thread. Each
// complete request goes to a bounded pool of worker threads that run the route handlers
// (HttpRouteHandler on POCO request and response objects); a request that finds every worker
// taken and the queue full is answered 503 at once, and one that no worker has taken within the
// start bound is answered 503 by its I/O thread, so no request waits for a worker without bound.
// The status routes (health, metrics) have a small pool of their own and never wait behind calls.
// The limits are in HttpServerSettings.
//
// A graceful stop is beginStop(), waitQuiet() and then stopAccepting() and join(): no new
// connection, the requests under way answered (new ones 503 with "Connection: close"), then
// everything closed.
//
// The listening socket is bound without port sharing, so a second server on the same port fails
// at construction with "address already in use" rather than splitting the requests. Bound to an
// address other than a loopback one, it logs a warning that it is reachable from the network.
//
// Owned by the Host; its members are called on the Host's thread. The constructor binds the
// listening socket and throws std::runtime_error when it cannot (and std::system_error when a
// thread cannot be started). Route handlers run on the worker threads until join() has returned.
class HttpFrontServer {
  public:
    HttpFrontServer(std::shared_ptr<WebApiBasic> routes, const Endpoint& where, Poco::Logger& log,
                    const HttpServerSettings& settings = HttpServerSettings());
    HttpFrontServer(const HttpFrontServer&) = delete;
    HttpFrontServer& operator=(const HttpFrontServer&) = delete;
    ~HttpFrontServer();

    void start();
    // The address the socket is bound to (with the port picked when 0 was asked for).
    Poco::Net::SocketAddress address() const { return m_address; }
    // The start of a graceful stop: stops accepting, and every request that is whole from now
    // on is answered 503 with Retry-After and "Connection: close"; requests in flight go on, and
    // their answers close their connections.
    void beginStop();
    // Waits until no request is under way (none arriving, waiting for a worker or running on one,
    // and no answer on its way out), or until the time; true when none is.
    bool waitQuiet(std::chrono::steady_clock::time_point until);
    // Stops accepting and closes every connection; handlers still running go on, their answers
    // are dropped.
    void stopAccepting();
    // Waits until no route handler runs any more, then ends the server's threads. Requests still
    // waiting for a worker are dropped.
    void join();

    // Liveness, for one watching thread only: what has stopped making progress ("http I/O loop
    // N" when a no-op posted to it has not run within `loopBound`, "http worker pool" or "http
    // status worker pool" when every worker has been taken and none has ended a task within
    // `poolBound`), or "" when nothing has (and before start() or after stopAccepting()).
    std::string stalled(std::chrono::steady_clock::time_point now,
                        std::chrono::steady_clock::duration loopBound,
                        std::chrono::steady_clock::duration poolBound);
    // Keeps the first I/O loop busy for `time`, as a loop that hangs would (a test's hook for
    // the watchdog).
    void stallFirstLoop(std::chrono::milliseconds time);

    // The worker threads of a server with the default settings (HttpServerSettings), not those
    // of a running server, which its settings chose.
    static int defaultWorkerThreads();
    // The server's limits as POCO server parameters: what route handlers see through
    // request.serverParams(), and what the benchmark's bare POCO echo server runs with.
    static Poco::Net::HTTPServerParams::Ptr serverParams();

  private:
    static Poco::Net::HTTPServerParams::Ptr paramsOf(const HttpServerSettings& settings);
    void bind(const Endpoint& where);
    void accept();
    void accepted(const asio::error_code& error, asio::ip::tcp::socket socket, HttpIoLoop& loop);
    void refuseOverLimit(asio::ip::tcp::socket& socket);
    void pauseAccepting(const asio::error_code& error);
    void raiseDescriptorLimit();
    void closeAcceptor();
    void releaseWorkers();
    std::size_t requestsUnderWay();

    std::unique_ptr<HttpService> m_service;
    std::vector<std::unique_ptr<HttpIoLoop>> m_loops;
    // Both on the first loop's leader.
    asio::ip::tcp::acceptor m_acceptor;
    asio::steady_timer m_acceptPause;
    std::size_t m_nextLoop = 0;
    bool m_full = false;
    bool m_paused = false;
    Poco::Net::SocketAddress m_address;
    bool m_started = false;
    bool m_closedAcceptor = false;
    bool m_stopped = false;
    bool m_joined = false;
};

}  // namespace kvz::host
