#pragma once

// The machinery behind rpc_client: the I/O thread, the socket, connecting and reconnecting, the
// heartbeat, the write chain and the read loop.
//
//   callers ──push──▶ send_queue ──take──▶ write chain ──gather write──▶ socket
//      │                                                                  │
//      └──open──▶ pending_call_table ◀──claim──── read loop ◀──reads──────┘
//      ▲                                              │
//      └────────wake────────── first answer; the rest via answer_courier
//
//   connect ─ok─▶ up ─link failure─▶ down ─(auto reconnect)─▶ waiting ─pause─▶ connect
//      └─error or no answer in time─▶ down ─(retries left)─▶ waiting ─pause─▶ connect
//
// A dead peer (a host that crashed or lost power, a pulled cable, a firewall that drops every
// packet) never says so; the link notices it by the silence, without anything added to the wire:
// - A connect attempt that gets no answer is given up after connect_attempt_timeout (a timer on
//   the I/O thread) and counts as a failed attempt; the next one starts one retry pause after the
//   previous one started, or at once when that is past.
// - On an open link the kernel watches the peer. Data that stays unacknowledged for
//   link_user_timeout aborts the connection (TCP_USER_TIMEOUT); with the heartbeat running there
//   is such data every few seconds. A link with nothing to send probes the peer with TCP
//   keepalive (after keepalive_idle of silence, every keepalive_interval) and is aborted in the
//   same way. The abort reaches the read loop as an error, which takes the link down like any
//   other failure: pending calls fail with "broken promise" and, with automatic reconnection,
//   attempts start again. A peer that keeps its receive window shut for link_user_timeout counts
//   as dead as well.
//
// Threads: the public functions run on callers' threads and only post work, push frames or open
// calls; every socket and timer operation, and every state change of the link, happens on the one
// I/O thread. Each completion carries the generation of the socket it was started on (bumped on
// every close, renewal and connect) and does nothing but release what it owns when the generation
// has moved on. At most one connect attempt is in flight or waiting at any time. Answers are
// handed to their callers by the I/O thread, or, when one read brings several, all but the first
// by the courier's thread; neither touches the socket.
//
// Ownership: owned by rpc_client; handlers refer to it by plain pointer, and shutdown() joins the
// I/O thread, then the courier's, before the link is destroyed. Throws: the constructor
// std::system_error when the thread cannot start, connect_to std::system_error for a host that is
// not numeric address text, start_call std::length_error (a body longer than max_body_length,
// before the call takes an id) / std::bad_alloc. No exception leaves a handler.

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rpc/answer_courier.h"
#include "rpc/frame_header.h"
#include "rpc/link_observer.h"
#include "rpc/link_reporter.h"
#include "rpc/link_stats.h"
#include "rpc/outgoing_frame.h"
#include "rpc/pending_call_table.h"
#include "rpc/poll_policy.h"
#include "rpc/read_buffer.h"
#include "rpc/send_queue.h"

namespace kvz::rpc {

// How long one connect attempt may wait for the peer's answer: the first SYN and its
// retransmission after one second, and a second for the answer to that.
constexpr std::chrono::milliseconds connect_attempt_timeout{2000};

// Dead-peer detection on an open link (see above): a vanished peer takes the link down about
// link_user_timeout after it last acknowledged anything, at most one heartbeat period (5 s) later,
// so within 10 to 15 s. The keepalive figures add up to the user timeout (idle, then count probes
// at the interval), which is what the kernel applies to a silent link once the user timeout is
// set.
constexpr std::chrono::seconds keepalive_idle{5};
constexpr std::chrono::seconds keepalive_interval{1};
constexpr int keepalive_count = 5;
constexpr std::chrono::milliseconds link_user_timeout{10000};

// Places inside handlers where a test can inject an exception that no real peer can cause (such as
// std::bad_alloc).
enum class fault_site { connect, read, write, heartbeat };

class rpc_link {
  public:
    using opened_call = pending_call_table::opened_call;

    rpc_link();
    ~rpc_link();
    rpc_link(const rpc_link&) = delete;
    rpc_link& operator=(const rpc_link&) = delete;

    void set_auto_reconnect();
    void start_heartbeat(std::uint64_t seconds);
    bool connect_to(const std::string& host, std::uint16_t port, unsigned wait_seconds);
    void shutdown();
    bool is_connected() const { return connected.load(); }

    // Owner's thread, before connect_to (see rpc_client).
    void set_link_observer(std::shared_ptr<link_observer> next) {
        report.set_observer(std::move(next));
    }
    void share_counters(std::shared_ptr<link_counters> shared) {
        report.share_counters(std::move(shared));
    }
    link_stats stats() const;

    // When the I/O thread last handed a response to its caller (the clock's epoch before any).
    std::chrono::steady_clock::time_point last_answer() const { return report.last_answer(); }

    // Opens a call and queues its frame; the body is moved, never copied.
    opened_call start_call(std::uint32_t function_id, msgpack::sbuffer body);

    // The caller stopped waiting: forget the call and withdraw its frame unless it is being
    // written.
    void abandon_call(std::uint64_t id) noexcept;

  private:
    friend struct rpc_client_probe;  // tests: injected faults and the sizes of the tables

    std::size_t pending_count() const { return calls.size(); }
    std::size_t queued_count() const { return queue.size(); }
    enum class link_state { down, connecting, waiting, up };
    struct write_batch;
    using clock = std::chrono::steady_clock;

    void run_io();

    // Connection management (I/O thread).
    void request_connect();
    void attempt();
    asio::ip::tcp::endpoint stored_endpoint();
    void renew_socket(const asio::ip::tcp& protocol);
    void arm_connect_timer(std::uint64_t gen);
    void on_connect_timeout(const asio::error_code& ec, std::uint64_t gen);
    void on_connected(const asio::error_code& ec, std::uint64_t gen);
    void watch_peer();
    void attempt_failed();
    void schedule_retry();
    void on_retry_timer(const asio::error_code& ec);
    void link_up();
    bool mark_connected();
    void link_failure(const std::string& reason, std::size_t failed_before = 0) noexcept;
    void take_down(const std::string& reason, std::size_t failed_before) noexcept;
    void close_socket() noexcept;
    void notify_connect_waiter();
    void arm_heartbeat(std::uint64_t seconds);
    void on_heartbeat(const asio::error_code& ec);
    void shutdown_task();
    void fault(fault_site site);
    void recover() noexcept;

    // Call engine (I/O thread).
    void start_write();
    void fail_unsendable(std::vector<outgoing_frame>& frames);
    void write_frames(std::unique_ptr<write_batch> batch);
    void on_written(const asio::error_code& ec, std::unique_ptr<write_batch> batch);
    void start_read(std::size_t at_least);
    void on_read(const asio::error_code& ec, std::size_t bytes, std::uint64_t gen);
    void split_frames();
    void read_large_body(const frame_header& header);
    void on_large_body(const asio::error_code& ec, std::uint64_t gen, const frame_header& header,
                       std::string&& body);
    void handle_frame(const parsed_frame& frame);
    void settle_answers() noexcept;
    void discard_publication(const char* body, std::size_t size);
    void read_failed(const asio::error_code& ec);

    // Runs a handler's body; if it throws, recover() restores a consistent state.
    template <typename Body>
    void guarded(Body&& body) noexcept;

    asio::io_context io;
    asio::ip::tcp::socket socket{io};
    asio::steady_timer heartbeat_timer{io};
    asio::steady_timer retry_timer{io};
    asio::steady_timer connect_timer{io};
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_guard;

    // Written by the owner under connect_mutex, read by the I/O thread under it.
    std::mutex connect_mutex;
    std::condition_variable connect_cv;
    std::string host;
    std::uint16_t port = 0;
    int connect_waiters = 0;  // connect_to callers inside their wait

    // Read by any thread, written on the I/O thread (closed: also by shutdown()).
    std::atomic<bool> connected{false};
    std::atomic<bool> closed{false};

    // Observer, counters and the times of the last change and the last answer.
    link_reporter report;

    // Tests only (rpc_client_probe): faults injected into handlers, set before connect_to.
    std::function<void(fault_site)> fault_hook;

    // I/O thread only.
    link_state state = link_state::down;
    std::uint64_t generation = 0;
    bool stopping = false;
    bool address_known = false;
    std::string attempt_error = "connect attempt failed";  // why the attempt that fails next did
    bool auto_reconnect = false;
    std::int32_t retries_left = -1;
    std::uint64_t retry_pause_ms = 1000;
    clock::time_point last_attempt{};
    std::uint64_t heartbeat_seconds = 0;
    bool write_in_flight = false;
    poll_policy::call_gap_meter call_gaps;
    std::unique_ptr<write_batch> spare_batch;
    read_buffer payload;

    send_queue queue;
    pending_call_table calls;
    std::vector<settled_call> settled;  // I/O thread: answers of the current read, in order
    answer_courier courier;

    std::mutex shutdown_mutex;
    std::thread io_thread;
};

}  // namespace kvz::rpc
