#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "rpc/outgoing_frame.h"
#include "rpc/req_result.h"

namespace kvz::rpc {

// The calls that wait for a response: call id to promise, and the call-id counter.
//
// Threads: any. open and is_pending run on callers' threads; drop on a caller's thread for its own
// call, and on the I/O thread for calls whose frames found the link not up; claim, deliver and
// fail on the thread that holds the link's read token (the I/O thread, or a caller reading its own
// answer); keep_pending on the thread that holds the write token; drop_all and close on the I/O
// thread. All state is guarded by the table's own mutex (pending_mutex). Promises are fulfilled or
// broken after the mutex is released, so a woken caller never contends with the table. Owned by
// the link's shared state (link_core); rpc_link.h lists every way a call leaves it. Throws only
// std::bad_alloc (open).
//
// A call's entry leaves the table exactly once: by its response (deliver, fail), by its caller
// giving up (drop), or when the link is taken down (drop_all, close). A dropped call's future
// reports link_down_error (rpc/call_failure.h), a std::future_error "broken promise" as if its
// promise had been destroyed unsatisfied.
class pending_call_table {
  public:
    struct opened_call {
        std::uint64_t id = 0;  // 0 when the table is closed
        std::future<req_result> future;
    };

    pending_call_table() = default;
    pending_call_table(const pending_call_table&) = delete;
    pending_call_table& operator=(const pending_call_table&) = delete;

    // Takes the next call id (1, 2, 3, ...) and records its promise. Once closed it takes no id and
    // returns an already broken future. `relays`: the call's caller waits for it in the link
    // (rpc_link::await_result) and, once its future is ready, passes on the answers left to it
    // (answer_relay); a caller that waits elsewhere (invoke_async, send_call) does not.
    opened_call open(bool relays);

    // Takes the call out of the table so that its answer can be fulfilled elsewhere; false when
    // the id is not pending. `relays` is what open was given.
    bool claim(std::uint64_t id, std::promise<req_result>& out, bool& relays);

    // Fulfils the call with the body itself (read straight into it).
    void deliver(std::uint64_t id, std::string&& body);

    // Fulfils the call with an empty body: its response body could not be read. Returns whether
    // it was pending.
    bool fail(std::uint64_t id);

    // Removes the call, breaking its promise. Returns whether it was pending.
    bool drop(std::uint64_t id);

    // Breaks every pending call (the link was taken down); returns how many there were.
    std::size_t drop_all();

    // drop_all, and refuse every later open.
    void close();

    // Removes from `frames` the calls that are no longer pending; heartbeats stay.
    void keep_pending(std::vector<outgoing_frame>& frames) const;

    // Whether the call still waits for its answer (nobody has taken it out of the table).
    bool is_pending(std::uint64_t id) const;

    std::size_t size() const;

  private:
    using call_promise = std::promise<req_result>;
    struct pending_call {
        call_promise promise;
        bool relays = false;
    };

    bool take(std::uint64_t id, call_promise& out, bool* relays = nullptr);
    std::size_t break_all(bool close_table);

    mutable std::mutex pending_mutex;
    std::uint64_t last_call_id = 0;
    std::unordered_map<std::uint64_t, pending_call> pending_calls;
    bool closed = false;
};

}  // namespace kvz::rpc
