#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <mutex>
#include <vector>

#include "rpc/req_result.h"

namespace kvz::rpc {

// A call whose answer has been read: its promise, taken out of the pending table, and its result.
struct settled_call {
    std::uint64_t id = 0;
    std::promise<req_result> promise;
    req_result result;
    bool relays = false;  // its caller passes on the answers left here (pending_call_table::open)
};

// Answers that one read brought for callers other than the one the reader wakes, left for that
// caller to pass on. When a read brings the answers of several waiting callers, the reader wakes
// one of them, a caller waiting in the link for its own answer, and leaves the others here; that
// caller, once it runs, fulfils them before it returns (pass_on), so no answer waits for a thread
// that is woken only to wake others. Every caller that leaves the link's wait with its answer
// passes on whatever it finds here, and so does the polling caller while it polls.
//
// Nothing is ever left here for good: a caller the reader woke passes on even when it gave up
// (timed out) just as its answer came (rpc_link::await_result), the I/O thread passes on what it
// finds when it is about to sleep and on every watch, and the owner once the I/O thread ended.
//
// Threads: hand_over on whichever thread holds the link's read token (see frame_reader.h), before
// it fulfils the caller that is to pass the answers on; pass_on on any thread, any number at once
// (each answer is fulfilled exactly once, by whoever took it). Ownership: owned by the link's
// shared state (link_core). Throws: hand_over std::bad_alloc (the calls are then left with its
// caller); pass_on nothing.
class answer_relay {
  public:
    answer_relay() = default;
    answer_relay(const answer_relay&) = delete;
    answer_relay& operator=(const answer_relay&) = delete;

    // Takes every call of `calls` (which is left empty).
    void hand_over(std::vector<settled_call>& calls);

    // Fulfils every call left here; cheap when there is none.
    void pass_on() noexcept;

    bool holds_answers() const noexcept { return waiting.load(std::memory_order_acquire); }

  private:
    std::mutex mutex;
    std::vector<settled_call> queued;  // guarded by mutex
    std::vector<settled_call> spare;   // guarded by mutex: storage for the next hand_over
    std::atomic<bool> waiting{false};  // queued is not empty
};

}  // namespace kvz::rpc
