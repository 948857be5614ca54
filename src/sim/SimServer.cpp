#include "sim/SimServer.h"

#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <algorithm>

#include "sim/SimSession.h"

namespace kvz::sim {

SimServer::SimServer(ReplayService& service, const asio::ip::tcp::endpoint& endpoint,
                     std::size_t threads)
    : m_responder(service),
      m_work(asio::make_work_guard(m_io)),
      m_acceptor(asio::make_strand(m_io)),
      m_acceptPause(m_acceptor.get_executor()) {
    listen(endpoint);
    doAccept();
    for (std::size_t i = 0; i < threads; ++i) {
        m_threads.emplace_back([this] { m_io.run(); });
    }
}

SimServer::~SimServer() {
    asio::post(m_acceptor.get_executor(), [this] { closeAll(); });
    m_work.reset();
    for (std::thread& thread : m_threads) {
        thread.join();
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

void SimServer::doAccept() {
    m_acceptor.async_accept(asio::make_strand(m_io),
                            [this](std::error_code error, asio::ip::tcp::socket socket) {
                                onAccept(error, std::move(socket));
                            });
}

void SimServer::onAccept(std::error_code error, asio::ip::tcp::socket socket) {
    if (error == asio::error::operation_aborted || !m_acceptor.is_open()) {
        return;  // closed by closeAll
    }
    if (error) {
        pauseAccepting();
        return;
    }
    auto session = std::make_shared<SimSession>(std::move(socket), m_responder);
    m_sessions.erase(std::remove_if(m_sessions.begin(), m_sessions.end(),
                                    [](const auto& s) { return s.expired(); }),
                     m_sessions.end());
    m_sessions.push_back(session);
    session->start();
    doAccept();
}

// A failed accept (for example for lack of file descriptors) is retried after a pause, so that a
// lasting failure does not spin.
void SimServer::pauseAccepting() {
    m_acceptPause.expires_after(std::chrono::milliseconds(100));
    m_acceptPause.async_wait([this](std::error_code error) {
        if (!error && m_acceptor.is_open()) {
            doAccept();
        }
    });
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
