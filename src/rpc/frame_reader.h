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
// the answers to their callers (answer_batch.h: on the I/O thread one caller of each read
// directly, the rest through that caller; a reading caller all of them).
// A read error or a frame that breaks the rules is reported as link_failed().
//
// Who reads. The receive buffer and the socket's receiving side belong to whoever holds the read
// token; nobody waits for it, a thread that cannot take it leaves the reading to the holder:
//
//   I/O thread:  wait readable ─▶ take token ─▶ one recv, split ─▶ give token ─▶ wait (or read on)
//                                     │ taken by a caller: note "wanted", no wait
//   one caller:  enter gate ─▶ take token ─▶ read; poll() ─▶ ... its answer ─▶ give token, leave
//                                              ▲      │ "wanted": post the wait to the I/O thread
//                                              └──────┘ another caller entered, a long body, a
//                                                       fault: post a read to the I/O thread
//
// So at any moment the I/O thread has its one wait armed, or holds the token, or a caller holds
// it and will hand the socket back when it gives the token up.
//
// The token carries an epoch, the generation of the link it was taken on, as the write token does
// (send_queue): take_token and give_token name it and change nothing when it is not the current
// one, and reset() starts the next epoch whenever the link comes up or goes down. The I/O thread
// names core.generation; a caller names the generation of its pass and takes and gives the token
// only inside the socket gate, so a token taken on one link is never used on the next.
//
// A caller alone in the link reads its answer off the socket itself (read_for_caller),
// sleeping in poll() on the descriptor, so the answer wakes that caller directly rather than the
// I/O thread, which would then have to wake the caller. It reads only for a call that is still in
// the pending table, checked once it holds the token: from then on only a read (and that is its
// own) or the link going down (which waits at the gate until it left) takes the call out, so its
// answer comes from its own read, and it fulfils that answer itself (never through another
// caller, which it could not see doing so from poll()). As soon as another caller enters the link
// (caller_entered wakes it from poll() through an eventfd) it gives the socket back to the I/O
// thread and waits on its future like the others, so that no caller's answers come through
// another caller's wake-ups. Everything else (a body longer than the buffer, a broken frame, a
// read error, the socket's end) it leaves to the I/O thread. The I/O thread keeps at most one
// readable-wait armed on the socket (a second would only run the same reads again on every
// readiness); post_wait re-arms it only while the link is up, and wait_readable never arms a
// second. Both read with non-blocking system calls on the descriptor; a caller only inside the
// socket gate (see socket_gate.h), so the descriptor stays open while it reads.
//
// Progress. Whoever reads notes the time of every read that brought bytes and whether the buffer
// ends inside a frame (a header or body partly received, or a long body being read); the link's
// watch (link_watch) takes the link down when a frame has made no progress for
// frame_progress_timeout, whoever holds the token.
//
// Threads: start, reset, settle_answers, watch and the handlers on the I/O thread; read_for_caller
// on a caller's thread; caller_entered on any caller's thread; stalled_mid_frame and the test
// queries on any. Owned by rpc_link.
// Throws: the constructor std::system_error (the eventfd) or std::bad_alloc;
// start std::bad_alloc (its callers guard it); read_for_caller and caller_entered nothing.
class frame_reader {
  public:
    using clock = std::chrono::steady_clock;

    explicit frame_reader(link_core& core);
    ~frame_reader();
    frame_reader(const frame_reader&) = delete;
    frame_reader& operator=(const frame_reader&) = delete;

    // Starts reading a new connection.
    void start() { wait_readable(); }
    // Forgets buffered data (the next connection starts on a frame boundary) and starts the
    // token's next epoch (core.generation), free. Runs while the socket gate is closed, so no
    // caller reads.
    void reset() noexcept;
    // Wakes the callers whose answers were taken from the table and not yet handed on, unless a
    // caller holds the token (it does that itself).
    void settle_answers() noexcept;
    // While the link is up: reads again if nobody watches the socket (see the heartbeat).
    void watch();

    // Caller's thread: reads answers until `mine`, the future of call `id`, is ready, `deadline`
    // passes or the reading must go to the I/O thread; until `spin_until` it reads again at once
    // instead of sleeping in poll(). Returns false at once when it cannot read (the token is
    // taken, the link is not up, the call's answer is already on its way).
    bool read_for_caller(std::uint64_t id, std::future<req_result>& mine,
                         clock::time_point deadline, clock::time_point spin_until) noexcept;

    // A caller's thread, just counted in the link (caller_census): a caller reading for itself
    // gives the socket back to the I/O thread.
    void caller_entered() noexcept;

    // Whether a frame has begun to arrive and nothing more came for frame_progress_timeout.
    bool stalled_mid_frame(clock::time_point now) const noexcept;

    // Tests: how many readable-waits are outstanding (armed, or fired and not yet run).
    int outstanding_waits() const { return waits_outstanding.load(std::memory_order_relaxed); }
    // Tests: the call of the caller that reads for itself (0: none does).
    std::uint64_t caller_reading_for() const noexcept {
        return reading_for.load(std::memory_order_relaxed);
    }

  private:
    // The token: its holder in the low two bits, its epoch above them.
    enum class read_token_holder : std::uint64_t { none = 0, io = 1, caller = 2 };
    enum class outcome { would_block, more, large_body, bad_frame, failed };

    static std::uint64_t token_of(read_token_holder who, std::uint64_t epoch) noexcept {
        return epoch << 2 | static_cast<std::uint64_t>(who);
    }
    static read_token_holder holder_of(std::uint64_t value) noexcept {
        return static_cast<read_token_holder>(value & 3);
    }
    bool take_token(read_token_holder who, std::uint64_t epoch) noexcept;
    void give_token(read_token_holder who, std::uint64_t epoch) noexcept;
    bool io_holds_token() const noexcept;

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
    bool sleep_on_socket(int fd, clock::duration left);
    void note_bytes() noexcept;
    void post_read(std::uint64_t gen) noexcept;
    void post_wait() noexcept;

    link_core& core;
    std::atomic<std::uint64_t> token{0};  // none, epoch 0
    std::atomic<bool> wanted{false};      // the I/O thread found a caller holding the token
    // Wakes a reading caller from poll() when another caller enters (caller_entered); `woken`
    // says it was written since the reader last took the token, so that it is written once.
    int wake_fd = -1;
    std::atomic<bool> woken{false};
    // When a read last brought bytes, and whether the buffer ends inside a frame.
    std::atomic<clock::rep> last_bytes_at{0};
    std::atomic<bool> mid_frame{false};
    bool wait_armed = false;  // I/O thread: the socket's one readable-wait is armed
    std::atomic<int> waits_outstanding{0};
    std::atomic<std::uint64_t> reading_for{0};  // own_call, for tests on other threads
    // Held with the token:
    std::uint64_t own_call = 0;  // the call of the caller holding it (0: the I/O thread holds it)
    read_buffer payload;         // the receive buffer
    answer_batch answers{core};  // the answers of the current read
    asio::error_code failure;    // a caller's read error, for the I/O thread to report
};

}  // namespace kvz::rpc
