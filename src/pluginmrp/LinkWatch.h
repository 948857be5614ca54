#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "pluginmrp/LinkLogSchedule.h"
#include "rpc/link_observer.h"

namespace kvz {

// Watches the link of one RPC client for the plugin: writes what LinkLogSchedule decides to the
// plugin's log (the link's life, and whether the service behind it answers), and keeps the
// server's name and when the client was shut down for the health route.
//
// Threads: the link events run on the client's I/O thread (quick: at most one log line each, and
// nothing leaves them); serviceAnswering on the threads that judge the answers (health, metrics,
// calls); the schedule is used under one lock, held for a line at most. server(), closedAt() and
// saidSilent() on any thread. Owned by the plugin's state, which hands it to its client (both hold
// it by std::shared_ptr). Throws: the constructor std::bad_alloc.
class LinkWatch : public rpc::link_observer {
  public:
    using Clock = LinkLogSchedule::Clock;

    LinkWatch(const std::string& address, unsigned short port);

    // "127.0.0.1:7000", or "[::1]:7000" for an IPv6 address.
    static std::string serverText(const std::string& address, unsigned short port);

    const std::string& server() const { return m_server; }
    // When the client was shut down; empty while it runs.
    std::optional<Clock::time_point> closedAt() const;

    // Whether the service answers over the up link, as judged now; `why` says what showed that it
    // does not. Logs a change. Throws nothing.
    void serviceAnswering(bool answering, const std::string& why) noexcept;
    // Whether the last line on the service said that it does not answer.
    bool saidSilent() const { return m_saidSilent.load(std::memory_order_relaxed); }

    void on_link_up(bool awaited) override;
    void on_link_down(const std::string& reason, std::size_t failed_calls) override;
    void on_attempt_failed(const std::string& reason) override;
    void on_closed() override;

  private:
    template <typename Decide>
    void logLine(Decide&& decide) noexcept;

    const std::string m_server;
    std::mutex m_mutex;
    LinkLogSchedule m_schedule;  // under m_mutex
    std::atomic<bool> m_saidSilent{false};
    std::atomic<Clock::rep> m_closedAt{0};
};

}  // namespace kvz
