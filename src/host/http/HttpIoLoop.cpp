#include "host/http/HttpIoLoop.h"

#include <asio/post.hpp>

#include <future>

#include "host/http/HttpConnection.h"

namespace kvz::host {
namespace {

// Bytes one read takes from a socket at most.
constexpr std::size_t kReadBufferBytes = 64 * 1024;

}  // namespace

HttpIoLoop::HttpIoLoop(std::chrono::milliseconds sweep)
    : m_work(asio::make_work_guard(m_context)), m_sweep(sweep), m_readBuffer(kReadBufferBytes) {}

HttpIoLoop::~HttpIoLoop() {
    stop();
}

void HttpIoLoop::start() {
    sweep();
    m_thread = std::thread([this] { m_context.run(); });
}

void HttpIoLoop::call(const std::function<void()>& task) {
    if (!m_thread.joinable()) {
        task();
        return;
    }
    std::promise<void> done;
    asio::post(m_context, [&task, &done] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

void HttpIoLoop::closeAll() {
    call([this] { closeEvery(); });
}

void HttpIoLoop::stop() {
    m_work.reset();
    m_context.stop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    m_connections.clear();
}

void HttpIoLoop::add(const std::shared_ptr<HttpConnection>& connection) {
    if (m_closing) {
        connection->close();
        return;
    }
    m_connections.emplace(connection.get(), connection);
    connection->start();
}

void HttpIoLoop::remove(const HttpConnection* connection) {
    m_connections.erase(connection);
}

std::size_t HttpIoLoop::requestsUnderWay() const {
    std::size_t pending = 0;
    for (const auto& [key, connection] : m_connections) {
        pending += connection->requestUnderWay() ? 1 : 0;
    }
    return pending;
}

bool HttpIoLoop::answers(std::chrono::steady_clock::time_point now,
                         std::chrono::steady_clock::duration bound) {
    const auto ticks = now.time_since_epoch().count();
    if (m_probeRan.load() >= m_probePosted) {
        m_probePosted = ticks;
        asio::post(m_context, [this, ticks] { m_probeRan.store(ticks); });
        return true;
    }
    return std::chrono::steady_clock::duration(ticks - m_probePosted) < bound;
}

void HttpIoLoop::sweep() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<HttpConnection>> due;
    for (const auto& [key, connection] : m_connections) {
        if (connection->needsSweep(now)) {
            due.push_back(connection);
        }
    }
    for (const auto& connection : due) {
        connection->sweep(now);
    }
    m_sweepTimer.expires_after(m_sweep);
    m_sweepTimer.async_wait([this](const asio::error_code& error) {
        if (!error && !m_closing) {
            sweep();
        }
    });
}

void HttpIoLoop::closeEvery() {
    m_closing = true;
    asio::error_code ignored;
    m_sweepTimer.cancel(ignored);
    std::vector<std::shared_ptr<HttpConnection>> all;
    for (const auto& [key, connection] : m_connections) {
        all.push_back(connection);
    }
    for (const auto& connection : all) {
        connection->close();
    }
}

}  // namespace kvz::host
