#include "sim/SimServer.h"

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>

#include <algorithm>

#include "sim/SimLimits.h"
#include "sim/SimLog.h"
#include "sim/SimSession.h"

namespace kvz::sim {

SimServer::SimServer(ReplayService& service, const asio::ip::tcp::endpoint& endpoint,
                     std::size_t threads)
    : m_responder(service),
      m_work(asio::make_work_guard(m_io)),
      m_acceptor(SimStrand(m_io)),
      m_acceptPause(m_acceptor.get_executor()) {
    listen(endpoint);
    doAccept();
    for (std::size_t i = 0; i < threads; ++i) {
        m_threads.emplace_back([this] { runIo(); });
    }
}

SimServer::~SimServer() {
    asio::post(m_acceptor.get_executor(), [this] { closeAll(); });
    m_work.reset();
    for (std::thread& thread : m_threads) {
        thread.join();
    }
}

// An exception that a handler lets through ends only that handler: it is logged and the thread
// runs on. It may have been the acceptor's (or one inside asio while it completed an accept), which
// leaves no accept in flight, so accepting is restarted; while not even that can be queued, the
// thread waits and tries again.
void SimServer::runIo() noexcept {
    for (;;) {
        try {
            SimSession::prepareThread();
            m_io.run();
            return;
        } catch (const std::exception& e) {
            SimLog::error("an I/O thread caught an exception and goes on", e);
        } catch (...) {
            SimLog::error("an I/O thread caught an exception of unknown type and goes on");
        }
        while (!restartAccepting()) {
            std::this_thread::sleep_for(limits::acceptPause);
        }
    }
}

void SimServer::listen(const asio::ip::tcp::endpoint& endpoint) {
    m_acceptor.open(endpoint.protocol());
    m_acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    if (endpoint.address().is_v6()) {
        m_acceptor.set_option(asio::ip::v6_only(true));
    }
    m_acceptor.bind(endpoint);
    m_acceptor.listen();
    m_port = m_acceptor.local_endpoint().port();
}

void SimServer::doAccept(std::size_t arriving) {
    if (m_gauges.connections + arriving >= limits::maxConnections) {
        pauseAccepting();
        return;
    }
    m_acceptor.async_accept(SimStrand(m_io),
                            [this, round = m_acceptRound](std::error_code error, SimSocket socket) {
                                onAccept(error, std::move(socket), round);
                            });
}

// The next accept starts before the new connection is served, so that one is in flight whatever
// serving does. When it cannot start (for lack of memory) the exception ends this handler, which
// closes the new connection, and the I/O thread restarts accepting. A connection accepted by an
// earlier round is served, but only the current round goes on accepting.
void SimServer::onAccept(std::error_code error, SimSocket socket, std::uint64_t round) {
    if (error == asio::error::operation_aborted || !m_acceptor.is_open()) {
        return;  // closed by closeAll
    }
    if (round == m_acceptRound) {
        if (error) {
            pauseAccepting();
        } else {
            doAccept(1);
        }
    }
    if (!error) {
        try {
            startSession(std::move(socket));
        } catch (const std::exception& e) {
            SimLog::error("a new connection is closed: it could not be served", e);
        }
    }
}

void SimServer::startSession(SimSocket socket) {
    auto session = std::make_shared<SimSession>(std::move(socket), m_responder, m_gauges);
    m_sessions.erase(std::remove_if(m_sessions.begin(), m_sessions.end(),
                                    [](const auto& s) { return s.expired(); }),
                     m_sessions.end());
    m_sessions.push_back(session);
    session->start();
}

// Accepting waits a while after a failed accept (for example for lack of file descriptors), so
// that a lasting failure does not spin, and while the connections are at their limit.
void SimServer::pauseAccepting() {
    m_acceptPause.expires_after(limits::acceptPause);
    m_acceptPause.async_wait([this, round = m_acceptRound](std::error_code error) {
        if (!error && round == m_acceptRound && m_acceptor.is_open()) {
            doAccept();
        }
    });
}

// Starts a new round of accepting after a pause; false when that cannot even be queued. An accept
// still in flight is left alone rather than cancelled, since the new round may fail to start for
// lack of memory, and then none would be left: it serves the one connection it gets and stops.
bool SimServer::restartAccepting() noexcept {
    try {
        asio::post(m_acceptor.get_executor(), [this] {
            ++m_acceptRound;
            pauseAccepting();
        });
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void SimServer::closeAll() {
    std::error_code ignored;
    m_acceptor.close(ignored);
    m_acceptPause.cancel();
    for (const auto& weak : m_sessions) {
        if (auto session = weak.lock()) {
            session->close();
        }
    }
    m_sessions.clear();
}

}  // namespace kvz::sim
