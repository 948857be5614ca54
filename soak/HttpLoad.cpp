/*
 * Drives a fixed number of calls from several workers and sorts the answers by outcome. Workers
 * claim calls from the shared counter m_issued, so a faster connection simply makes more of them.
 * The pause state, m_paused, m_parked and m_running, is guarded by m_mutex, and changes to it are
 * announced through m_changed. Workers look at it between claiming a call and sending it, so a
 * pause lets running calls finish first.
 */
#include "HttpLoad.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

namespace kvz::soak {
namespace {

struct Operation {
    const char* name;
    const char* argument;
};

// Operations that succeed whatever the service's state.
constexpr std::array<Operation, 6> kOperations{{
    {"getConfig", "{}"},
    {"mrpGetPlanList", "{}"},
    {"mrpGetRPSpeed", "{}"},
    {"mrpGetRPFileDir", "{}"},
    {"mrpGetPlanInfo", "{\"plan_id\":\"plan-001\"}"},
    {"mrpGetRPRecords", "{}"},
}};

std::string request(const Operation& op) {
    const std::string body = op.argument;
    return std::string("POST /mukvz/mrp/") + op.name +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

HttpLoad::Outcome classify(const HttpConnection::Response& response) {
    switch (response.status) {
        case 200:
            return HttpLoad::ok;
        case 504:
            return HttpLoad::timeout;
        case 503:
            // Status 503 alone does not identify a lost link; the body text decides, in any letter
            // case.
            return lowered(response.body).find("link down") != std::string::npos
                       ? HttpLoad::linkDown
                       : HttpLoad::otherStatus;
        case 502:
            return HttpLoad::otherGatewayError;
        default:
            return HttpLoad::otherStatus;
    }
}

}  // namespace

const char* HttpLoad::outcomeName(Outcome outcome) {
    // The order must match the Outcome enum, whose values index this array.
    static const char* names[outcomeCount] = {"ok",  "504 timeout",  "503 link down",
                                              "502", "other status", "connection failed"};
    return names[outcome];
}

HttpLoad::HttpLoad(std::uint16_t port, std::size_t connections, std::uint64_t totalCalls)
    : m_port(port), m_connections(connections), m_total(totalCalls) {}

HttpLoad::~HttpLoad() {
    // A parked worker would never end, so it is released before the join. The remaining calls are
    // still made.
    resume();
    join();
}

void HttpLoad::start() {
    // Set before any thread exists, since a worker with nothing to do lowers it at once.
    m_running = m_connections;
    for (std::size_t i = 0; i < m_connections; ++i) {
        m_workers.emplace_back([this, i] { work(i); });
    }
}

void HttpLoad::pause() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_paused = true;
    // Finished workers have left m_running, so they do not hold up a pause; after join both counts
    // are 0 and this returns immediately.
    m_changed.wait(lock, [this] { return m_parked == m_running; });
}

void HttpLoad::resume() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_paused = false;
    }
    m_changed.notify_all();
}

void HttpLoad::join() {
    for (std::thread& worker : m_workers) {
        worker.join();
    }
    m_workers.clear();
}

void HttpLoad::work(std::size_t index) {
    HttpConnection connection(m_port);
    // The claim precedes the call, so exactly m_total calls are made. With a total of 10 and 4
    // workers, values 0 to 9 lead to calls and each worker's last claim fails, leaving the counter
    // at 14. Starting n at the index spreads the workers over different operations.
    for (std::size_t n = index; m_issued.fetch_add(1) < m_total; ++n) {
        parkIfPaused(connection);
        const Outcome outcome = call(connection, request(kOperations[n % kOperations.size()]));
        // Counted before m_completed, so whoever sees a call as completed also finds its outcome
        // counted.
        ++m_counts[outcome];
        ++m_completed;
        if (outcome != ok) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Closed before m_running drops, so a pause that no longer counts this worker finds its socket
    // closed too.
    connection.close();
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_running;
    m_changed.notify_all();
}

void HttpLoad::parkIfPaused(HttpConnection& connection) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_paused) {
        return;
    }
    connection.close();
    ++m_parked;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return !m_paused; });
    --m_parked;
}

HttpLoad::Outcome HttpLoad::call(HttpConnection& connection, const std::string& text) {
    const std::optional<HttpConnection::Response> response = connection.exchange(text);
    return response ? classify(*response) : connectionFailed;
}

}  // namespace kvz::soak
