#pragma once

#include <asio.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "rpc/answer_relay.h"
#include "rpc/caller_census.h"
#include "rpc/link_reporter.h"
#include "rpc/pending_call_table.h"
#include "rpc/send_queue.h"
#include "rpc/socket_gate.h"

namespace kvz::rpc {

// Places inside handlers where a test can inject an exception that no real peer can cause (such as
// std::bad_alloc), and caller_write, where a test can hold a caller that took the write token
// before it enters the socket gate (as a descheduled thread would be held).
enum class fault_site { connect, read, write, heartbeat, caller_write };

enum class link_state { down, connecting, waiting, up };

// What the parts of the link report to the coordinator (rpc_link), on the I/O thread.
class link_events {
  public:
    // The connector's socket is connected and set up: the link comes up.
    virtual void link_up() = 0;
    // The link broke (`failed_before` calls already failed on the way here): take it down.
    virtual void link_failed(const std::string& reason, std::size_t failed_before) noexcept = 0;
    // The writer found frames while the link was not up and failed their calls.
    virtual void frames_unsendable() = 0;
    // A handler threw: restore a consistent state.
    virtual void recover() noexcept = 0;

  protected:
    ~link_events() = default;
};

// Passes the parts' reports on to the coordinator. A link failure's reason is noted with the
// reporter first, before the coordinator takes the link down and fails the pending calls, so that
// every call that fails with the link finds it (rpc_client adds it to its link_down_error).
// I/O thread, like the reports themselves.
class link_events_relay final : public link_events {
  public:
    link_events_relay(link_events& target, link_reporter& report)
        : target(target), report(report) {}

    void link_up() override { target.link_up(); }
    void link_failed(const std::string& reason, std::size_t failed_before) noexcept override {
        report.note_failure(reason);
        target.link_failed(reason, failed_before);
    }
    void frames_unsendable() override { target.frames_unsendable(); }
    void recover() noexcept override { target.recover(); }

  private:
    link_events& target;
    link_reporter& report;
};

// The state that every part of the link sees: the I/O context and its socket, the link's state
// and the generation of its socket, the send queue, the pending calls and the answers left to pass
// on, and the reporter.
// Completions carry the generation of the socket they were started on (bumped on every close,
// renewal and connect) and do nothing but release what they own once it has moved on.
//
// Threads: the atomics, the queue, the call table, the relay, the gate and the reporter's readers
// are for any thread; everything else is the I/O thread's (stopping: also read by the handlers of
// every part). Ownership: owned by rpc_link, which the parts refer to only through `events`; the
// context is the first member, so the socket, and every part's timers, go before it.
struct link_core {
    explicit link_core(link_events& coordinator) : events(coordinator, report) {}
    link_core(const link_core&) = delete;
    link_core& operator=(const link_core&) = delete;

    asio::io_context io;
    asio::ip::tcp::socket socket{io};
    link_events_relay events;  // refers to `report`, constructed after it (only stored)

    // I/O thread.
    link_state state = link_state::down;
    std::uint64_t generation = 0;
    bool stopping = false;
    bool auto_reconnect = false;

    // Read by any thread, written on the I/O thread (closed: also by shutdown()).
    std::atomic<bool> connected{false};
    std::atomic<bool> closed{false};

    send_queue queue;
    pending_call_table calls;
    // Answers a read left for the caller it woke to pass on (see answer_relay).
    answer_relay relay;
    link_reporter report;
    // Callers' way to the descriptor of an up link (their own writes and reads).
    socket_gate gate;
    // Whether a caller is alone (writes and reads for itself), and whether any waits on a future.
    caller_census census;

    // Tests only (rpc_client_probe): faults injected into handlers, set before connect_to.
    std::function<void(fault_site)> fault_hook;

    void fault(fault_site site) {
        if (fault_hook) {
            fault_hook(site);
        }
    }

    // Closes the gate first, so no caller is left using the descriptor when it closes.
    void close_socket() noexcept {
        gate.close();
        asio::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // A caller's thread, after its step on the link (inside the socket gate) threw: the I/O thread
    // restores a consistent state, unless the link of generation `gen` is gone by then. Without
    // memory for the handler nothing is posted, and the link recovers when it next fails.
    void post_recover(std::uint64_t gen) noexcept {
        try {
            asio::post(io, [this, gen] {
                if (gen == generation) {
                    events.recover();
                }
            });
        } catch (...) {
        }
    }

    // Runs a handler's body; if it throws, the coordinator restores a consistent state.
    template <typename Body>
    void guarded(Body&& body) noexcept {
        try {
            body();
        } catch (...) {
            events.recover();
        }
    }
};

// Completion condition for reads and writes of at least `minimum` bytes (all of the buffers when
// `minimum` is their size). asio's own conditions cap every system call at 64 KiB, which turns a
// large frame into dozens of calls; this lets one call move whatever the socket can take.
struct transfer_at_least_uncapped {
    std::size_t minimum;
    std::size_t operator()(const asio::error_code& ec, std::size_t done) const {
        return ec || done >= minimum ? 0 : std::numeric_limits<std::size_t>::max() / 2;
    }
};

}  // namespace kvz::rpc
