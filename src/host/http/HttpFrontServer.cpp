#include "host/http/HttpFrontServer.h"

#include <Poco/Logger.h>
#include <sys/resource.h>

#include <asio/post.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <thread>

#include "host/http/HttpAnswer.h"
#include "host/http/HttpConnection.h"
#include "host/http/HttpIoLoop.h"
#include "host/http/HttpService.h"
#include "kvz/Common.h"

namespace kvz::host {
namespace {

// How long accepting pauses after a failed accept (out of descriptors, say) before it tries again.
constexpr std::chrono::milliseconds kAcceptRetry{100};
// Descriptors the host needs besides its HTTP connections (module, RPC link, broker, streams).
constexpr rlim_t kOtherDescriptors = 256;

std::string shown(const Endpoint& where) {
    const bool ipv6 = where.host.find(':') != std::string::npos;
    return (ipv6 ? "[" + where.host + "]" : where.host) + ":" + std::to_string(where.port);
}

std::vector<std::unique_ptr<HttpIoLoop>> makeLoops(const HttpServerSettings& settings) {
    std::vector<std::unique_ptr<HttpIoLoop>> loops;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, settings.ioThreads); ++i) {
        loops.push_back(std::make_unique<HttpIoLoop>(settings.deadlineSweep, settings.leaderLinger,
                                                     settings.leaderSpin));
    }
    return loops;
}

}  // namespace

Poco::Net::HTTPServerParams::Ptr HttpFrontServer::paramsOf(const HttpServerSettings& settings) {
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setKeepAlive(true);
    params->setMaxKeepAliveRequests(0);
    params->setKeepAliveTimeout(
        Poco::Timespan(duration_cast<microseconds>(settings.idleTimeout).count()));
    params->setTimeout(
        Poco::Timespan(duration_cast<microseconds>(settings.requestDeadline).count()));
    params->setMaxThreads(static_cast<int>(settings.workers));
    params->setMaxQueued(static_cast<int>(settings.workerQueueBound));
    params->setServerName("mukvz-host");
    return params;
}

Poco::Net::HTTPServerParams::Ptr HttpFrontServer::serverParams() {
    return paramsOf(HttpServerSettings());
}

int HttpFrontServer::defaultWorkerThreads() {
    return static_cast<int>(HttpServerSettings::defaultWorkers());
}

HttpFrontServer::HttpFrontServer(std::shared_ptr<WebApiBasic> routes, const Endpoint& where,
                                 Poco::Logger& log, const HttpServerSettings& settings)
    : m_service(
          std::make_unique<HttpService>(settings, std::move(routes), log, paramsOf(settings))),
      m_loops(makeLoops(settings)),
      m_acceptor(m_loops.front()->context()),
      m_acceptPause(m_loops.front()->context()) {
    bind(where);
}

HttpFrontServer::~HttpFrontServer() {
    join();
}

void HttpFrontServer::bind(const Endpoint& where) {
    asio::error_code error;
    asio::ip::tcp::resolver resolver(m_loops.front()->context());
    const auto found = resolver.resolve(where.host, std::to_string(where.port),
                                        asio::ip::tcp::resolver::passive, error);
    if (error || found.empty()) {
        throw std::runtime_error("http: cannot resolve " + shown(where) + ": " + error.message());
    }
    const asio::ip::tcp::endpoint endpoint = found.begin()->endpoint();
    const std::string prefix = "http: cannot listen on " + shown(where) + ": ";
    // Address reuse lets a restarted host bind while old connections linger; unlike port
    // sharing it does not let two listeners have the same port.
    m_acceptor.open(endpoint.protocol(), error);
    if (!error) {
        m_acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
    }
    if (!error) {
        m_acceptor.bind(endpoint, error);
    }
    if (error == asio::error::address_in_use) {
        throw std::runtime_error(prefix +
                                 "address already in use (another program listens there, "
                                 "perhaps another mukvz-host)");
    }
    if (!error) {
        m_acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        throw std::runtime_error(prefix + error.message());
    }
    const asio::ip::tcp::endpoint bound = m_acceptor.local_endpoint();
    m_address = Poco::Net::SocketAddress(bound.address().to_string(), bound.port());
    // The operations need no credentials: anyone who can reach the port can drive the replay.
    if (!bound.address().is_loopback()) {
        m_service->log.warning(
            "http: listening on %s, which is reachable from the network, not only from this "
            "machine; the HTTP operations ask for no credentials",
            m_address.toString());
    }
}

void HttpFrontServer::start() {
    if (m_started) {
        return;
    }
    m_started = true;
    raiseDescriptorLimit();
    accept();
    for (const auto& loop : m_loops) {
        loop->shareWorkers(m_service->workers);
        loop->start();
    }
}

// Accepts the next connection into the next loop in turn.
void HttpFrontServer::accept() {
    HttpIoLoop& loop = *m_loops[m_nextLoop++ % m_loops.size()];
    m_acceptor.async_accept(
        loop.context(), [this, &loop](const asio::error_code& error, asio::ip::tcp::socket socket) {
            accepted(error, std::move(socket), loop);
        });
}

void HttpFrontServer::accepted(const asio::error_code& error, asio::ip::tcp::socket socket,
                               HttpIoLoop& loop) {
    if (error == asio::error::operation_aborted || !m_acceptor.is_open()) {
        return;
    }
    if (error) {
        pauseAccepting(error);
        return;
    }
    m_paused = false;
    HttpService& service = *m_service;
    if (!service.slots.admit()) {
        refuseOverLimit(socket);
    } else {
        m_full = false;
        asio::post(loop.context(), [&loop, &service, socket = std::move(socket)]() mutable {
            loop.add(std::make_shared<HttpConnection>(std::move(socket), loop, service));
        });
    }
    accept();
}

// Over the connection limit: a short 503 written at once, and closed. No connection is made.
void HttpFrontServer::refuseOverLimit(asio::ip::tcp::socket& socket) {
    if (!m_full) {
        m_full = true;
        m_service->log.warning("http: %z connections open; refusing new ones until some close",
                               m_service->settings.maxConnections);
    }
    static const std::string bytes = HttpAnswer::json(503, "too many connections", nullptr, false,
                                                      HttpServerSettings::kRetryAfter);
    asio::error_code ignored;
    socket.non_blocking(true, ignored);
    countHttpAnswer(503);
    socket.write_some(asio::buffer(bytes), ignored);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void HttpFrontServer::pauseAccepting(const asio::error_code& error) {
    if (!m_paused) {
        m_paused = true;
        m_service->log.warning("http: accepting failed (%s); trying again every %d ms",
                               error.message(), static_cast<int>(kAcceptRetry.count()));
    }
    m_acceptPause.expires_after(kAcceptRetry);
    m_acceptPause.async_wait([this](const asio::error_code& waited) {
        if (!waited && m_acceptor.is_open()) {
            accept();
        }
    });
}

// The connection limit needs as many descriptors; the soft limit is raised as far as the hard
// one allows.
void HttpFrontServer::raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return;
    }
    const rlim_t wanted = m_service->settings.maxConnections + kOtherDescriptors;
    if (limit.rlim_cur >= wanted) {
        return;
    }
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < wanted) {
        m_service->log.warning("http: descriptor limit %lu leaves less room than %z connections",
                               static_cast<unsigned long>(limit.rlim_cur),
                               m_service->settings.maxConnections);
    }
}

void HttpFrontServer::closeAcceptor() {
    if (m_closedAcceptor) {
        return;
    }
    m_closedAcceptor = true;
    m_loops.front()->call([this] {
        asio::error_code ignored;
        m_acceptor.close(ignored);
        m_acceptPause.cancel(ignored);
    });
}

void HttpFrontServer::beginStop() {
    m_service->stopping.store(true);
    closeAcceptor();
    releaseWorkers();
}

// The workers stop leading the loops, so that waiting for them or stopping them waits for
// requests only.
void HttpFrontServer::releaseWorkers() {
    for (const auto& loop : m_loops) {
        loop->releaseWorkers();
    }
}

bool HttpFrontServer::waitQuiet(std::chrono::steady_clock::time_point until) {
    constexpr std::chrono::milliseconds kLookAgain{20};
    for (;;) {
        if (m_service->workers.waitIdle(until) && m_service->statusWorkers.waitIdle(until) &&
            requestsUnderWay() == 0) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) {
            return false;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kLookAgain, until - now));
    }
}

// Connections with a request under way: arriving, with a worker, its answer being written, or
// closing after it.
std::size_t HttpFrontServer::requestsUnderWay() {
    std::size_t pending = 0;
    for (const auto& loop : m_loops) {
        loop->call([&loop, &pending] { pending += loop->requestsUnderWay(); });
    }
    return pending;
}

std::string HttpFrontServer::stalled(std::chrono::steady_clock::time_point now,
                                     std::chrono::steady_clock::duration loopBound,
                                     std::chrono::steady_clock::duration poolBound) {
    if (!m_started || m_stopped) {
        return "";
    }
    for (std::size_t i = 0; i < m_loops.size(); ++i) {
        if (!m_loops[i]->answers(now, loopBound)) {
            return "http I/O loop " + std::to_string(i + 1);
        }
    }
    if (!m_service->workers.progressing(now, poolBound)) {
        return "http worker pool";
    }
    if (!m_service->statusWorkers.progressing(now, poolBound)) {
        return "http status worker pool";
    }
    return "";
}

void HttpFrontServer::stallFirstLoop(std::chrono::milliseconds time) {
    asio::post(m_loops.front()->context(), [time] { std::this_thread::sleep_for(time); });
}

void HttpFrontServer::stopAccepting() {
    if (m_stopped) {
        return;
    }
    m_stopped = true;
    closeAcceptor();
    for (const auto& loop : m_loops) {
        loop->closeAll();
    }
}

void HttpFrontServer::join() {
    if (m_joined) {
        return;
    }
    m_joined = true;
    stopAccepting();
    releaseWorkers();
    m_service->workers.stop();
    m_service->statusWorkers.stop();
    for (const auto& loop : m_loops) {
        loop->stop();
    }
}

}  // namespace kvz::host
