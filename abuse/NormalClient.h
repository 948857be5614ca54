#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvz::soak {
class HttpConnection;
}

namespace kvz::abuse {

// The well-behaved caller whose experience an attack is judged by: one keep-alive connection to
// the host's HTTP front end, one call at a time with a short pause between calls, each call timed.
// A call counts as answered when the host sent the expected status; anything else (another
// status, no answer within the answer limit, a broken connection) is a failed call, and the next
// call opens a new connection. With fresh connections every call opens a new one: a new client
// each time, which must find a connection slot.
//
// The owner calls every member; the calls run on the client's own thread between start and stop.
// Throws std::system_error when the thread cannot start.
class NormalClient {
  public:
    struct Figures {
        std::uint64_t answered = 0;
        std::uint64_t failed = 0;
        double medianMs = 0;
        double p99Ms = 0;
        double maxMs = 0;
        // Of the failed calls, those that got no answer at all: a connection that could not be
        // made or was closed before an answer, or no answer within the answer limit.
        std::uint64_t unanswered = 0;
    };

    NormalClient(std::uint16_t port, std::string request, int expectedStatus,
                 bool freshConnections = false);
    NormalClient(const NormalClient&) = delete;
    NormalClient& operator=(const NormalClient&) = delete;
    ~NormalClient();

    // Makes calls on the caller's thread, before any attack, until one fails, and says how many
    // were answered; the connection is closed afterwards and these calls are not part of the
    // figures.
    std::uint64_t warmUp(std::size_t calls);
    void start();
    // Waits for the call in progress (at most the answer limit), closes the connection, joins.
    void stop();
    Figures figures() const;

  private:
    void run();
    // One call; true when it was answered with the expected status.
    bool callOnce(soak::HttpConnection& connection);

    const std::uint16_t m_port;
    const std::string m_request;
    const int m_expected;
    const bool m_fresh;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::vector<double> m_latenciesMs;
    std::uint64_t m_answered = 0;
    std::uint64_t m_failed = 0;
    std::uint64_t m_unanswered = 0;
    std::thread m_thread;
};

}  // namespace kvz::abuse
