#pragma once

// The machinery behind rpc_client: the I/O thread and the parts it runs, with rpc_link as the
// coordinator that routes "link up" and "link failed" between them.
//
//   callers ──push──▶ send_queue ──take──▶ frame_writer ──gather write──▶ socket
//      │                                      ▲                            │
//      │                      link_heartbeat ─┘ (a heartbeat frame)        │
//      └──open──▶ pending_call_table ◀──claim──── frame_reader ◀──reads────┘
//      ▲                                              │
//      └────────wake────────── one caller per read, which wakes the rest (answer_relay)
//
// Who touches the socket when. The I/O thread owns the socket object: it opens, connects and
// closes it and runs every asio operation on it. Callers' threads use its descriptor only inside
// the socket gate (link_core::gate), with non-blocking system calls and poll(). The gate is open
// while the link is up (socket_gate::open in link_up); closing it, before the descriptor is closed
// (link_core::close_socket), shuts the socket down (which wakes a caller in poll()) and waits
// until every caller has left, so no caller meets a closed or reused descriptor and the link is
// never taken down while a caller is inside. Each direction has one owner at a time, the holder of
// its token; each row names the function that makes it so:
//
//              sending: send_queue's write token         receiving: frame_reader's read token
//   taken by   the push that finds nobody writing        a caller alone in the link, inside the
//              (send_queue::push from start_call), or    gate (frame_reader::read_for_caller);
//              the I/O thread's heartbeat push           the I/O thread when the socket is
//              (push_heartbeat from link_heartbeat)      readable (frame_reader::read_on_io)
//   a caller   alone: sendmsg its frame and what was     recv, and poll() until its own answer
//   holding it queued meanwhile, a few rounds            is in, its deadline passes or another
//              (frame_writer::write_as_caller); not      caller enters (read_until_ready); it
//              alone: hands the token to the I/O thread  fulfils every answer of each read
//              (frame_writer::post_start_write)          (answer_batch::settle)
//   the I/O    async gather writes of what is queued     one readable-wait per socket
//   thread     (frame_writer::start_write), the rest of  (wait_readable), one recv per turn
//              what a caller could not write at once     (read_with_token); a body longer than
//              (frame_writer::resume)                    the buffer (read_large_body), errors,
//                                                        the socket's end (read_failed); of each
//                                                        read it wakes one caller waiting in
//                                                        await_result and leaves the others'
//                                                        answers in the relay for that caller
//                                                        to fulfil (answer_batch::settle)
//   checked    every take() names the token's epoch;     take_token and give_token name the
//              another epoch (the link went down, or     token's epoch, the link's generation (a
//              the token was taken back) takes nothing   caller the one of its gate pass): another
//              and changes nothing (send_queue::take;    takes nothing and gives nothing back.
//              token_current, inside the gate, in        Held by a caller, nobody else takes its
//              write_as_caller)                          call out of the table (see below)
//   given up   take() finds the queue empty              the holder stores it free: the I/O
//              (send_queue::take)                        thread when it would block
//                                                        (read_with_token); a caller when done
//                                                        (leave_as_caller), posting a read to the
//                                                        I/O thread when another caller came in or
//                                                        a long body or a fault is left
//                                                        (post_read), else the I/O thread's wait
//                                                        if it found the token taken (post_wait)
//   taken back when the link goes down (send_queue::reset    when the link comes up or goes down
//              in take_down); from a caller that was     (frame_reader::reset: the next epoch,
//              granted it more than write_token_hold_    free), only while the gate is closed
//              limit ago and has not taken with it
//              (send_queue::reclaim_unused, link_watch)
//
// A call leaves the pending table only through these: claim (answer_batch::take) and fail
// (frame_reader::read_failed, on_large_body), by the holder of the read token; drop by its own
// caller (rpc_link::abandon_call, await_result at its deadline, start_call's refused push), or by
// the I/O thread for frames that found the link not up, when the gate is closed
// (frame_writer::fail_unsendable); drop_all and close on the I/O thread once the gate is closed
// (take_down, recover, shutdown_task). So a caller that holds the read token inside the gate and
// found its call pending (read_for_caller) gets its answer from its own read, or leaves the gate
// before the link goes down.
//
// Answers left to pass on. A call claimed from the table is fulfilled by the reader, or left in
// core.relay for the caller the reader fulfils next, a caller that waits in await_result. That
// caller fulfils everything in the relay before await_result returns, whether it got its answer or
// gave up just then (a caller that finds its call already taken out at its deadline waits for its
// future, which the reader fulfils within the same pass over its buffer); so does the first
// waiter while it polls, the I/O thread before it sleeps, and the owner after the I/O thread ended.
// A caller that waits elsewhere (invoke_async, send_call) is never the one left to pass them on.
// A caller descheduled between its wake-up and its return holds the answers left with it until it
// runs on or the I/O thread runs out of work, as a thread woken to pass them on would.
//
// Stalls. A caller stalled (descheduled, stopped by a debugger) after its push took the write
// token holds other callers' frames at most write_token_hold_limit and one link_watch_period
// (about 300 ms): then the I/O thread takes the token back and writes the queue, and the stalled
// caller, resumed, finds its token stale and writes nothing. A caller stalled while it has frames
// in hand (between a take and the end of its non-blocking sendmsg, a few system calls) keeps the
// token until it runs on, as a thread stalled inside a mutex would. A frame that stops half-way
// takes the link down after frame_progress_timeout (link_watch), whoever reads.
//
//   caller A (alone)   push ─token─▶ gate ─▶ sendmsg ─▶ token off ─▶ read token ─▶ poll()/recv
//                                                                                  │ its answer
//   I/O thread         (asleep: nothing posted)   ◀── wakes on the same bytes: token taken,
//                                                     waits again
//   caller B (later)   enter: wakes A, which gives the socket back (a read posted to the I/O
//                      thread) and waits on its future, counted nowhere; B's push ─token─▶ the
//                      I/O thread writes (or B writes, alone now); the I/O thread (or B, reading
//                      for itself) hands each its answer
//
//   link_connector ──link_up──▶ rpc_link ──start──▶ frame_reader (gate opened, observer told)
//   frame_reader, frame_writer ──link_failed──▶ rpc_link ──take down; schedule_retry──▶ connector
//   every handler ──threw──▶ rpc_link::recover
//
//   link_watch ──a frame stalled──▶ link_failed; ──a write token held unused──▶ reclaim,
//   start_write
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
// are handed to their callers by whoever read them, or, when one read on the I/O thread brings
// several, all but one by the caller that the read woke (see above); no thread of the link is
// woken only to wake callers.
//
// Ownership: owned by rpc_client; the link owns its parts and their shared state as plain members,
// the parts refer to the shared state (and the heartbeat and the watch to the writer and the
// reader) by reference, handlers to their part by plain pointer, and shutdown() joins the I/O
// thread, then fulfils what is left in the relay, before the link is destroyed. Throws: the
// constructor std::system_error when the thread cannot start, connect_to std::system_error for a
// host that is not numeric address text, start_call std::length_error (a body longer than
// max_body_length, before the call takes an id) / std::bad_alloc. No exception leaves a handler.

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
    // ticket. `awaited`: the caller will wait for the result in await_result (and so pass on the
    // answers a reader leaves with it); false for a caller that waits on the future elsewhere.
    opened_call start_call(std::uint32_t function_id, msgpack::sbuffer body, bool awaited);

    // Waits until `deadline` for the result of call `id`, the caller's, who holds `caller`. A
    // caller alone in the link reads the answer off the socket itself when it can (see
    // frame_reader); one that cannot, or is not alone, waits on the future, polling first as
    // poll_policy says. A caller that read for itself until another caller entered releases its
    // ticket and waits on the future as a caller of invoke_async does, counted nowhere: waiting
    // there, it is in nobody's way, and the caller left may read for itself.
    // Before it returns it fulfils the other callers' answers that a reader left with it
    // (answer_relay). A call whose answer was taken by a reader just as the deadline passed is
    // ready, not timed out: its entry is gone either way. Throws what std::future throws.
    std::future_status await_result(std::uint64_t id, std::future<req_result>& future,
                                    clock::time_point deadline, caller_census::ticket& caller);

    // The caller stopped waiting: forget the call and withdraw its frame unless it is being
    // written.
    void abandon_call(std::uint64_t id) noexcept;

  private:
    friend struct rpc_client_probe;  // tests: injected faults and the sizes of the tables

    std::size_t pending_count() const { return core.calls.size(); }
    std::size_t queued_count() const { return core.queue.size(); }

    std::future_status wait_for_answer(std::uint64_t id, std::future<req_result>& future,
                                       clock::time_point deadline, caller_census::ticket& caller);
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
