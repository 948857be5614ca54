#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "rpc/answer_batch.h"
#include "rpc/frame_header.h"
#include "rpc/link_core.h"
#include "rpc/read_buffer.h"
#include "rpc/socket_gate.h"

namespace kvz::rpc {

// The read side of an up link: reads what the socket holds into the receive buffer, splits it into
// frames in place, reads a body longer than the buffer straight into its own string, and hands
// the answers to their callers (answer_batch.h: the first of each read directly, the rest through
// the courier).
// A read error or a frame that breaks the rules is reported as link_failed().
//
// Who reads. The receive buffer and the socket's receiving side belong to whoever holds the read
// token; nobody waits for it, a thread that cannot take it leaves the reading to the holder:
//
//   I/O thread:  wait readable ─▶ take token ─▶ read until would-block ─▶ give token ─▶ wait ...
//                                     │ taken by a caller: note "wanted", no wait
//   one caller:  take token ─▶ enter gate ─▶ read; poll() ─▶ ... its answer ─▶ give token, leave
//                                              ▲      │ "wanted": post the wait to the I/O thread
//                                              └──────┘ (a long body, a fault: post a read)
//
// So at any moment the I/O thread has its one wait armed, or holds the token, or a caller holds
// it and will hand the socket back when it gives the token up.
//
// A caller alone in the link reads its answer off the socket itself (read_for_caller),
// sleeping in poll() on the descriptor, so the answer wakes that caller directly rather than the
// I/O thread, which would then have to wake the caller. It reads only for a call that is still in
// the pending table: once it holds the token nobody else can take that call out, so its answer
// comes from its own read, and it fulfils that answer itself (never through the courier, which it
// could not see doing so from poll()). Everything else (a body longer than the buffer, a broken
// frame, a read error, the socket's end) it leaves to the I/O thread, which keeps at most one
// readable-wait armed on the socket (a second would only run the same reads again on every
// readiness), and none while a caller reads. Both read with non-blocking system calls on
// the descriptor; a caller only inside the socket gate (see socket_gate.h), so the descriptor
// stays open while it reads.
//
// Threads: start, reset, settle_answers, watch and the handlers on the I/O thread; read_for_caller
// on a caller's thread; stop_courier on the owner after the I/O thread ended. Owned by rpc_link.
// Throws: the constructor std::system_error (the courier's thread) or std::bad_alloc; start
// std::bad_alloc (its callers guard it); read_for_caller nothing.
class frame_reader {
  public:
    using clock = std::chrono::steady_clock;

    explicit frame_reader(link_core& core);
    frame_reader(const frame_reader&) = delete;
    frame_reader& operator=(const frame_reader&) = delete;

    // Starts reading a new connection.
    void start() { wait_readable(); }
    // Forgets buffered data (the next connection starts on a frame boundary) and gives the token
    // back if the I/O thread held it. Runs after the socket gate closed, so no caller reads.
    void reset() noexcept;
    // Wakes the callers whose answers were taken from the table and not yet handed on, unless a
    // caller holds the token (it does that itself).
    void settle_answers() noexcept;
    void stop_courier() { answers.stop_courier(); }
    // While the link is up: reads again if nobody watches the socket (see the heartbeat).
    void watch();

    // Caller's thread: reads answers until `mine`, the future of call `id`, is ready, `deadline`
    // passes or the reading must go to the I/O thread; until `spin_until` it reads again at once
    // instead of sleeping in poll(). Returns false at once when it cannot read (the token is
    // taken, the link is not up, the call's answer is already on its way).
    bool read_for_caller(std::uint64_t id, std::future<req_result>& mine,
                         clock::time_point deadline, clock::time_point spin_until) noexcept;

    // Tests: how many readable-waits are outstanding (armed, or fired and not yet run).
    int outstanding_waits() const { return waits_outstanding.load(std::memory_order_relaxed); }

  private:
    enum class read_token_holder : int { none, io, caller };
    enum class outcome { would_block, more, large_body, bad_frame, failed };

    bool take_token(read_token_holder who) noexcept;
    void give_token() noexcept;

    void wait_readable();
    void on_readable(const asio::error_code& ec, std::uint64_t gen);
    void read_on_io();
    void read_with_token();
    outcome read_available(int fd, std::size_t max_reads);
    outcome split_frames();
    void read_large_body(const frame_header& header);
    void on_large_body(const asio::error_code& ec, std::uint64_t gen, const frame_header& header,
                       std::string&& body);
    void report_broken_frame();
    void read_failed(const asio::error_code& ec);
    bool read_until_ready(int fd, std::future<req_result>& mine, clock::time_point deadline,
                          clock::time_point spin_until);
    void leave_as_caller(const socket_gate::pass& pass, bool must_hand_back) noexcept;
    void post_read(std::uint64_t gen) noexcept;
    void post_wait() noexcept;

    link_core& core;
    std::atomic<read_token_holder> token{read_token_holder::none};
    std::atomic<bool> wanted{false};  // the I/O thread found a caller holding the token
    bool wait_armed = false;          // I/O thread: the socket's one readable-wait is armed
    std::atomic<int> waits_outstanding{0};
    // Held with the token:
    std::uint64_t own_call = 0;  // the call of the caller holding it (0: the I/O thread holds it)
    read_buffer payload;         // the receive buffer
    answer_batch answers{core};  // the answers of the current read
    asio::error_code failure;    // a caller's read error, for the I/O thread to report
};

}  // namespace kvz::rpc
