#pragma once

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "rpc/link_core.h"
#include "rpc/link_times.h"

namespace kvz::rpc {

// Gets the link's socket connected: it owns the stored address, the connect attempts (at most one
// in flight or waiting), the connect attempt timer, the retry timer with the retries left, and the
// connect_to callers waiting for the link. A connected socket gets its options and is reported to
// the coordinator as link_up().
//
// Threads: connect_to on the owner's thread (it stores the address under connect_mutex, posts the
// attempt and waits); everything else on the I/O thread. Owned by rpc_link. Throws: connect_to
// std::system_error for a host that is not numeric address text.
class link_connector {
  public:
    explicit link_connector(link_core& core) : core(core) {}
    link_connector(const link_connector&) = delete;
    link_connector& operator=(const link_connector&) = delete;

    bool connect_to(const std::string& host_text, std::uint16_t port_number, unsigned wait_seconds);

    // I/O thread.
    void retry_forever();
    void schedule_retry();
    bool mark_connected();
    void give_up_attempt(const std::string& reason) noexcept;
    void stop();
    void wake_waiters();

  private:
    using clock = std::chrono::steady_clock;

    void request_connect();
    void attempt();
    asio::ip::tcp::endpoint stored_endpoint();
    void renew_socket(const asio::ip::tcp& protocol);
    void arm_connect_timer(std::uint64_t gen);
    void on_connect_timeout(const asio::error_code& ec, std::uint64_t gen);
    void on_connected(const asio::error_code& ec, std::uint64_t gen);
    void watch_peer();
    void attempt_failed();
    void on_retry_timer(const asio::error_code& ec);

    link_core& core;
    asio::steady_timer retry_timer{core.io};
    asio::steady_timer connect_timer{core.io};

    // Written by the owner under connect_mutex, read by the I/O thread under it.
    std::mutex connect_mutex;
    std::condition_variable connect_cv;
    std::string host;
    std::uint16_t port = 0;
    int connect_waiters = 0;  // connect_to callers inside their wait

    // I/O thread only.
    bool address_known = false;
    std::string attempt_error = "connect attempt failed";  // why the attempt that fails next did
    std::int32_t retries_left = -1;
    std::uint64_t retry_pause_ms = reconnect_pause_ms;
    clock::time_point last_attempt{};
};

}  // namespace kvz::rpc
