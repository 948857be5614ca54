#include "abuse/NormalClient.h"

#include <algorithm>
#include <cmath>

#include "abuse/AbuseLimits.h"
#include "soak/HttpConnection.h"

namespace kvz::abuse {
namespace {

double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * values.size()));
    return values[std::min(values.size(), std::max<std::size_t>(rank, 1)) - 1];
}

}  // namespace

NormalClient::NormalClient(std::uint16_t port, std::string request, int expectedStatus,
                           bool freshConnections)
    : m_port(port),
      m_request(std::move(request)),
      m_expected(expectedStatus),
      m_fresh(freshConnections) {}

NormalClient::~NormalClient() {
    stop();
}

std::uint64_t NormalClient::warmUp(std::size_t calls) {
    soak::HttpConnection connection(m_port, kNormalAnswerLimit);
    std::uint64_t answered = 0;
    for (std::size_t i = 0; i < calls; ++i) {
        const auto response = connection.exchange(m_request);
        if (!response || response->status != m_expected) {
            break;  // a host that fails before any attack is not worth more waits
        }
        ++answered;
    }
    return answered;
}

void NormalClient::start() {
    m_thread = std::thread([this] { run(); });
}

void NormalClient::stop() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void NormalClient::run() {
    soak::HttpConnection connection(m_port, kNormalAnswerLimit);
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        lock.unlock();
        callOnce(connection);
        lock.lock();
        m_wake.wait_for(lock, kNormalCallPause, [this] { return m_stopping; });
    }
}

bool NormalClient::callOnce(soak::HttpConnection& connection) {
    if (m_fresh) {
        connection.close();
    }
    const auto started = std::chrono::steady_clock::now();
    const auto response = connection.exchange(m_request);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    const bool answered = response && response->status == m_expected;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_latenciesMs.push_back(ms);
    ++(answered ? m_answered : m_failed);
    m_unanswered += response ? 0 : 1;
    return answered;
}

NormalClient::Figures NormalClient::figures() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_answered,
            m_failed,
            percentile(m_latenciesMs, 0.5),
            percentile(m_latenciesMs, 0.99),
            percentile(m_latenciesMs, 1.0),
            m_unanswered};
}

}  // namespace kvz::abuse
