#include "host/HttpFrontServer.h"

#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>

#include <algorithm>
#include <thread>

#include "host/HttpRouteHandlerFactory.h"

namespace kvz::host {

Poco::Net::HTTPServerParams::Ptr HttpFrontServer::serverParams() {
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setKeepAlive(true);
    params->setMaxKeepAliveRequests(0);
    params->setKeepAliveTimeout(Poco::Timespan(10, 0));
    params->setTimeout(Poco::Timespan(60, 0));
    params->setMaxThreads(HttpFrontServer::workerThreads());
    params->setMaxQueued(256);
    params->setServerName("mukvz-host");
    return params;
}

int HttpFrontServer::workerThreads() {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(16, 2 * cores);
}

HttpFrontServer::HttpFrontServer(std::shared_ptr<WebApiBasic> routes, const Endpoint& where,
                                 Poco::Logger& log)
    : m_pool("http", 2, workerThreads()) {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress(where.host, where.port));
    m_address = socket.address();
    m_server = std::make_unique<Poco::Net::HTTPServer>(
        new HttpRouteHandlerFactory(std::move(routes), log), m_pool, socket, serverParams());
}

HttpFrontServer::~HttpFrontServer() {
    stopAccepting();
    join();
}

void HttpFrontServer::start() {
    m_server->start();
}

void HttpFrontServer::stopAccepting() {
    if (!m_stopped) {
        m_stopped = true;
        m_server->stopAll(true);
    }
}

void HttpFrontServer::join() {
    m_pool.joinAll();
}

}  // namespace kvz::host
