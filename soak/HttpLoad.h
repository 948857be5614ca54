#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HttpConnection.h"

namespace kvz::soak {

// A fixed number of HTTP/1.1 keep-alive connections to the host's front end on 127.0.0.1, one
// worker thread each, that POST replay operations (ones that always succeed on a healthy service)
// until a total number of calls has been made, and count how each call ended. A worker whose call
// failed waits 10 ms before the next, as a client backing off would.
//
// Threads: the owner calls start, pause, resume, join and the observers; the workers are internal.
// pause() parks every worker with its connection closed, so the host can be measured at rest.
// Owned by the soak run. Nothing throws after start; failures are counted by kind.
class HttpLoad {
  public:
    enum Outcome {
        ok,                 // 200
        timeout,            // 504: the call timed out
        linkDown,           // 503 "link down": the link was down, or went down during the call
        otherGatewayError,  // 502: the service's error or an answer that does not decode
        otherStatus,        // any other status
        connectionFailed,   // no answer: connect, write or read failed
        outcomeCount
    };
    static const char* outcomeName(Outcome outcome);

    HttpLoad(std::uint16_t port, std::size_t connections, std::uint64_t totalCalls);
    HttpLoad(const HttpLoad&) = delete;
    HttpLoad& operator=(const HttpLoad&) = delete;
    ~HttpLoad();  // joins

    void start();
    void pause();
    void resume();
    // Waits until every call has been made.
    void join();

    std::uint64_t completed() const { return m_completed.load(); }
    std::uint64_t count(Outcome outcome) const { return m_counts[outcome].load(); }

  private:
    void work(std::size_t index);
    Outcome call(HttpConnection& connection, const std::string& request);
    void parkIfPaused(HttpConnection& connection);

    const std::uint16_t m_port;
    const std::size_t m_connections;
    const std::uint64_t m_total;
    std::atomic<std::uint64_t> m_issued{0};
    std::atomic<std::uint64_t> m_completed{0};
    std::array<std::atomic<std::uint64_t>, outcomeCount> m_counts{};

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_paused = false;
    std::size_t m_parked = 0;
    std::size_t m_running = 0;

    std::vector<std::thread> m_workers;
};

}  // namespace kvz::soak
