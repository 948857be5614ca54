#include "rpc/rpc_link.h"

#include <pthread.h>

#include <future>
#include <utility>

#include "rpc/poll_policy.h"

namespace kvz::rpc {

rpc_link::rpc_link()
    : work_guard(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          core.io.get_executor())) {
    io_thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "rpc_io");  // shows in top -H and debuggers
        run_io();
    });
}

rpc_link::~rpc_link() {
    shutdown();
}

// Runs handlers until the context runs out of work. After each burst of work the thread keeps
// polling for poll_policy's window before it blocks, so that an answer or a new call that comes
// within it is handled without waking a sleeping thread. Every handler guards itself; the catch
// only keeps the thread alive if one did not.
void rpc_link::run_io() {
    asio::io_context& io = core.io;
    auto last_work = clock::now();
    for (;;) {
        try {
            if (io.poll() > 0) {
                last_work = clock::now();
                continue;
            }
            if (io.stopped()) {
                return;
            }
            if (clock::now() - last_work < poll_policy::io_window(core.census.futures_awaited())) {
                continue;
            }
            core.relay.pass_on();  // whatever a caller has not passed on yet, before sleeping
            if (io.run_one() == 0) {
                return;
            }
            last_work = clock::now();
        } catch (...) {
        }
    }
}

// ---- owner and callers ------------------------------------------------------------------------

void rpc_link::set_auto_reconnect() {
    asio::post(core.io, [this] {
        core.auto_reconnect = true;
        connector.retry_forever();
    });
}

void rpc_link::start_heartbeat(std::uint64_t seconds) {
    asio::post(core.io, [this, seconds] { core.guarded([&] { heartbeat.start(seconds); }); });
}

bool rpc_link::connect_to(const std::string& host, std::uint16_t port, unsigned wait_seconds) {
    return connector.connect_to(host, port, wait_seconds);
}

void rpc_link::shutdown() {
    std::lock_guard<std::mutex> lock(shutdown_mutex);
    if (!io_thread.joinable()) {
        return;
    }
    core.closed.store(true);
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    asio::post(core.io, [this, &done] {
        shutdown_task();
        done.set_value();
    });
    finished.wait();
    work_guard.reset();
    io_thread.join();
    core.relay.pass_on();
}

link_stats rpc_link::stats() const {
    link_stats s = core.report.stats();
    s.up = core.connected.load();
    s.pending_calls = core.calls.size();
    return s;
}

caller_census::ticket rpc_link::enter() noexcept {
    caller_census::ticket counted = core.census.enter();
    reader.caller_entered();
    return counted;
}

rpc_link::opened_call rpc_link::start_call(std::uint32_t function_id, msgpack::sbuffer body,
                                           bool awaited) {
    // A body the peer would not accept fails here, alone, before it takes an id: sent, it would
    // make the peer close the link and so fail every other caller's call too.
    sendable_body_length(body.size());
    opened_call call = core.calls.open(awaited);
    if (call.id == 0) {
        return call;  // shut down: the future is already broken
    }
    outgoing_frame frame;
    frame.call_id = call.id;
    frame.body = std::move(body);
    frame.function_id = function_id;
    try {
        const send_queue::pushed pushed = core.queue.push(std::move(frame));
        switch (pushed.result) {
            case send_queue::push_result::refused:
                core.calls.drop(call.id);
                break;
            case send_queue::push_result::queued_start_writer:
                // On an otherwise quiet link the caller writes its frame itself; while other
                // calls wait, the I/O thread writes, which gathers more frames into each write.
                if (core.census.alone()) {
                    writer.write_as_caller(pushed.token_epoch);
                } else {
                    writer.post_start_write(pushed.token_epoch);
                }
                break;
            case send_queue::push_result::queued:
                break;
        }
    } catch (...) {
        abandon_call(call.id);
        throw;
    }
    return call;
}

// Whoever leaves here with its answer passes on the answers the reader left with it. A caller
// that gives up at its deadline takes its call out of the table; when it finds the call gone, a
// reader has just taken it (or the link failed it) and fulfils its future within the same pass
// over its buffer, without waiting for the socket, so the caller waits for that, takes the answer
// and passes on the others: an answer left with a caller that gave up is never stranded.
std::future_status rpc_link::await_result(std::uint64_t id, std::future<req_result>& future,
                                          clock::time_point deadline,
                                          caller_census::ticket& caller) {
    std::future_status status = std::future_status::timeout;
    try {
        status = wait_for_answer(id, future, deadline, caller);
    } catch (...) {
        if (!core.calls.drop(id)) {
            future.wait();
        }
        core.relay.pass_on();
        throw;
    }
    if (status != std::future_status::ready && !core.calls.drop(id)) {
        future.wait();
        status = std::future_status::ready;
    }
    core.relay.pass_on();
    return status;
}

std::future_status rpc_link::wait_for_answer(std::uint64_t id, std::future<req_result>& future,
                                             clock::time_point deadline,
                                             caller_census::ticket& caller) {
    const auto start = clock::now();
    const bool alone = core.census.alone();
    const auto spin_until = poll_policy::reader_spin_until(start, core.report.last_answer());
    if (alone && reader.read_for_caller(id, future, deadline, spin_until)) {
        if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            return std::future_status::ready;
        }
        if (!core.census.alone()) {
            // Gave the socket back to the I/O thread for another caller: from now on it waits as
            // an invoke_async caller does, counted nowhere (so it holds neither the "alone" of the
            // others nor the first waiter's poll).
            caller.release();
            return future.wait_until(deadline);
        }
    }
    const caller_census::future_wait waiting(core.census);
    bool ready = false;
    if (poll_policy::caller_polls(waiting.first(), start, core.report.last_answer())) {
        const auto poll_until =
            std::min<clock::time_point>(start + poll_policy::caller_window(), deadline);
        while (!ready && clock::now() < poll_until) {
            core.relay.pass_on();  // awake anyway: others' answers need no wake-up of their own
            ready = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        }
    }
    return ready ? std::future_status::ready : future.wait_until(deadline);
}

void rpc_link::abandon_call(std::uint64_t id) noexcept {
    core.calls.drop(id);
    core.queue.withdraw(id);
}

// ---- routing between the parts (I/O thread) ---------------------------------------------------

// The connector's socket is connected: a new generation starts with an empty receive buffer and no
// write in flight, the connect_to caller wakes, and the read loop starts.
void rpc_link::link_up() {
    ++core.generation;
    core.state = link_state::up;
    reader.reset();
    core.report.note_up(connector.mark_connected());
    core.gate.open(core.socket.native_handle(), core.generation);
    reader.start();
    watch.start();
}

void rpc_link::link_failed(const std::string& reason, std::size_t failed_before) noexcept {
    take_down(reason, failed_before);
    if (core.auto_reconnect) {
        try {
            connector.schedule_retry();
        } catch (...) {
            core.state = link_state::down;
        }
    }
}

// Frames found the link down and their calls failed: with automatic reconnection, a reconnection
// is scheduled if none is in flight or waiting.
void rpc_link::frames_unsendable() {
    if (core.auto_reconnect) {
        connector.schedule_retry();
    }
}

// Takes the link down: every completion still outstanding belongs to an older generation, every
// queued frame is released and every pending call fails with "broken promise". `failed_before`
// calls already failed on the way here (a response body that could not be read).
void rpc_link::take_down(const std::string& reason, std::size_t failed_before) noexcept {
    if (core.state != link_state::up) {
        return;
    }
    ++core.generation;
    core.state = link_state::down;
    core.connected.store(false);
    core.close_socket();
    reader.reset();
    core.queue.reset();
    core.report.note_down(reason, failed_before + core.calls.drop_all());
}

void rpc_link::shutdown_task() {
    core.stopping = true;
    ++core.generation;
    core.state = link_state::down;
    core.connected.store(false);
    try {
        heartbeat.stop();
        watch.stop();
        connector.stop();
    } catch (...) {
        // Their handlers check `stopping` in any case.
    }
    core.close_socket();  // also cancels a connect in flight
    core.queue.close();
    core.calls.close();
    connector.wake_waiters();
    core.report.note_closed();
}

// Restores a consistent state after a handler threw: a live link is taken down (and reconnected),
// a connect attempt counts as failed, and otherwise nothing is left queued or waiting.
void rpc_link::recover() noexcept {
    reader.settle_answers();  // answers already taken from the table still reach their callers
    if (core.state == link_state::up) {
        link_failed("internal error on the I/O thread", 0);
        return;
    }
    if (core.state == link_state::connecting) {
        connector.give_up_attempt("internal error on the I/O thread");
        return;
    }
    core.queue.reset();
    core.calls.drop_all();
}

}  // namespace kvz::rpc
