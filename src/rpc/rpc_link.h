#pragma once

// The machinery behind rpc_client: the I/O thread and the parts it runs, with rpc_link as the
// coordinator that routes "link up" and "link failed" between them.
//
//   callers ──push──▶ send_queue ──take──▶ frame_writer ──gather write──▶ socket
//      │                                      ▲                            │
//      │                      link_heartbeat ─┘ (a heartbeat frame)        │
//      └──open──▶ pending_call_table ◀──claim──── frame_reader ◀──reads────┘
//      ▲                                              │
//      └────────wake────────── first answer; the rest via answer_courier
//
// Who touches the socket when. The I/O thread owns the socket object: it opens, connects and
// closes it and runs every asio operation on it. Callers' threads use its descriptor only inside
// the socket gate (link_core::gate), with non-blocking system calls and poll(). The gate is open
// while the link is up; closing it, before the descriptor is closed, shuts the socket down (which
// wakes a caller in poll()) and waits until every caller has left, so no caller meets a closed or
// reused descriptor and the link is never taken down while a caller is inside. Each direction has
// one owner at a time, the holder of its token:
//
//              sending: send_queue's write token        receiving: frame_reader's read token
//   taken by   the push that finds nobody writing,      a caller alone in the link (see
//              or the I/O thread's heartbeat push       caller_census) for a call still in the
//                                                       table; the I/O thread when readable
//   a caller   alone: sendmsg its frame and what was    recv, and poll() until its own answer
//   holding it queued meanwhile, a few rounds; not      is in; it fulfils that answer and the
//              alone: hands the token to the I/O thread first of each read, the courier the rest
//   the I/O    async gather writes of what is queued,   one readable-wait per socket, recv until
//   thread     the rest of what a caller could not      it would block; a body longer than the
//              write at once                            buffer, errors, the socket's end
//   checked    every take() names the token's epoch;    once held, nobody else can take the
//              an older epoch (the link went down       caller's call out of the table, so its
//              since) takes nothing and changes nothing answer reaches it from its own read
//   given up   take() finds the queue empty; taken      stored back as none; a caller that the
//              back when the link goes down             I/O thread found holding it, with bytes
//                                                       left, posts a read to the I/O thread
//
//   caller A (alone)   push ─token─▶ gate ─▶ sendmsg ─▶ token off ─▶ read token ─▶ poll()/recv
//                                                                                  │ its answer
//   I/O thread         (asleep: nothing posted)   ◀── wakes on the same bytes: token taken,
//                                                     waits again
//   caller B (later)   push ─token─▶ I/O thread writes; B sleeps on its future, A or the I/O
//                                    thread hands it the answer
//
//   link_connector ──link_up──▶ rpc_link ──start──▶ frame_reader (gate opened, observer told)
//   frame_reader, frame_writer ──link_failed──▶ rpc_link ──take down; schedule_retry──▶ connector
//   every handler ──threw──▶ rpc_link::recover
//
//   The parts share link_core (io_context, socket, gate, state, generation, send_queue,
//   pending_call_table, link_reporter, caller_census); the I/O thread's loop polls as
//   poll_policy says.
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
// Threads: the public functions run on callers' threads: they post work, push frames, open calls,
// and, as above, write a caller's frame and read a lone caller's answer inside the socket gate.
// Every asio operation and timer, and every state change of the link, happens on the one I/O
// thread. Each completion carries the generation of the socket it was started on (bumped on every
// close, renewal and connect) and does nothing but release what it owns when the generation has
// moved on; what a caller hands to the I/O thread carries the generation or the write token's
// epoch in the same way. At most one connect attempt is in flight or waiting at any time. Answers
// are handed to their callers by whoever read them, or, when one read brings several, all but the
// first by the courier's thread, which never touches the socket.
//
// Ownership: owned by rpc_client; the link owns its parts and their shared state as plain members,
// the parts refer to the shared state (and the heartbeat to the writer and the reader) by
// reference, handlers to their part by plain pointer, and shutdown() joins the I/O thread, then
// the courier's, before the link is destroyed. Throws: the constructor std::system_error when the
// thread cannot start, connect_to std::system_error for a host that is not numeric address text,
// start_call std::length_error (a body longer than max_body_length, before the call takes an id)
// / std::bad_alloc. No exception leaves a handler.

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "rpc/frame_reader.h"
#include "rpc/frame_writer.h"
#include "rpc/link_connector.h"
#include "rpc/link_core.h"
#include "rpc/link_heartbeat.h"
#include "rpc/link_observer.h"
#include "rpc/link_stats.h"
#include "rpc/link_watch.h"
#include "rpc/pending_call_table.h"

namespace kvz::rpc {

// The coordinator: owns the I/O thread, the shared state and the parts, takes the owner's and the
// callers' requests to the I/O thread, brings the link up and takes it down.
// Threads: see above; the link_events functions run on the I/O thread.
class rpc_link : private link_events {
  public:
    using opened_call = pending_call_table::opened_call;
    using clock = std::chrono::steady_clock;

    rpc_link();
    ~rpc_link();
    rpc_link(const rpc_link&) = delete;
    rpc_link& operator=(const rpc_link&) = delete;

    void set_auto_reconnect();
    void start_heartbeat(std::uint64_t seconds);
    bool connect_to(const std::string& host, std::uint16_t port, unsigned wait_seconds);
    void shutdown();
    bool is_connected() const { return core.connected.load(); }

    // Owner's thread, before connect_to (see rpc_client).
    void set_link_observer(std::shared_ptr<link_observer> next) {
        core.report.set_observer(std::move(next));
    }
    void share_counters(std::shared_ptr<link_counters> shared) {
        core.report.share_counters(std::move(shared));
    }
    link_stats stats() const;

    // When the link last handed a response to its caller (the clock's epoch before any).
    std::chrono::steady_clock::time_point last_answer() const { return core.report.last_answer(); }

    // Counts a caller in (see caller_census) for as long as the ticket lives: before start_call,
    // until the caller stops waiting.
    // A caller reading for itself then gives the socket back to the I/O thread.
    caller_census::ticket enter() noexcept;

    // Opens a call and queues its frame; the body is moved, never copied. The caller holds a
    // ticket.
    opened_call start_call(std::uint32_t function_id, msgpack::sbuffer body);

    // Waits until `deadline` for the result of call `id`, the caller's, who holds `caller`. A
    // caller alone in the link reads the answer off the socket itself when it can (see
    // frame_reader); one that cannot, or is not alone, waits on the future, polling first as
    // poll_policy says. A caller that read for itself until another caller entered releases its
    // ticket and waits on the future as a caller of invoke_async does, counted nowhere: waiting
    // there, it is in nobody's way, and the caller left may read for itself.
    std::future_status await_result(std::uint64_t id, std::future<req_result>& future,
                                    clock::time_point deadline, caller_census::ticket& caller);

    // The caller stopped waiting: forget the call and withdraw its frame unless it is being
    // written.
    void abandon_call(std::uint64_t id) noexcept;

  private:
    friend struct rpc_client_probe;  // tests: injected faults and the sizes of the tables

    std::size_t pending_count() const { return core.calls.size(); }
    std::size_t queued_count() const { return core.queue.size(); }

    void run_io();
    void shutdown_task();
    void take_down(const std::string& reason, std::size_t failed_before) noexcept;

    // link_events (I/O thread).
    void link_up() override;
    void link_failed(const std::string& reason, std::size_t failed_before) noexcept override;
    void frames_unsendable() override;
    void recover() noexcept override;

    link_core core{*this};
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_guard;
    link_connector connector{core};
    frame_writer writer{core};
    frame_reader reader{core};
    link_heartbeat heartbeat{core, writer, reader};
    link_watch watch{core, writer, reader};

    std::mutex shutdown_mutex;
    std::thread io_thread;
};

}  // namespace kvz::rpc
