/*
 * Keeps at most one server behind a mutex, and whether that pointer is set is the running state
 * that all calls test. The replay service is made once and lent to each server in turn.
 */
#include "sim/SmaSimulator.h"

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <stdexcept>

#include "sim/ReplayService.h"
#include "sim/SimServer.h"

namespace kvz::sim {
namespace {

// Enough for many clients: each call is served in microseconds, and no call blocks.
constexpr std::size_t serverThreads = 2;

}  // namespace

SmaSimulator::SmaSimulator() : m_service(std::make_unique<ReplayService>()) {}

SmaSimulator::~SmaSimulator() {
    stop();
}

unsigned short SmaSimulator::start(const std::string& address, unsigned short port) {
    // A malformed address throws here, before the lock is taken or anything changes.
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(address), port);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_server) {
        throw std::logic_error("the simulator is already running");
    }
    // If the constructor throws, m_server stays empty and start can be tried again.
    m_server = std::make_unique<SimServer>(*m_service, endpoint, serverThreads);
    return m_server->port();
}

SimUsage SmaSimulator::usage() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_server ? m_server->usage() : SimUsage{};
}

void SmaSimulator::stop() {
    std::unique_ptr<SimServer> server;
    {
        // Only the swap needs the lock; the server is destroyed after its release, so usage need
        // not wait for threads to join.
        std::lock_guard<std::mutex> lock(m_mutex);
        server.swap(m_server);
    }
    server.reset();
}

}  // namespace kvz::sim
