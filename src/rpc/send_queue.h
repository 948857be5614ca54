#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "rpc/outgoing_frame.h"

namespace kvz::rpc {

// The frames waiting to be written, front first, and the write token: the flag that says whether
// some thread (the I/O thread, or a caller writing its own frame) is writing and will look at the
// queue again by itself.
//
// Threads: push and withdraw run on callers' threads, take and token_current on whichever thread
// holds the token (the I/O thread, or the caller writing its own frame), push_heartbeat,
// reclaim_unused, reset and close on the link's I/O thread, writing and size on any. All state is
// guarded by the queue's own mutex (send_mutex), held only inside these functions. Owned by the
// link's shared state (link_core). Throws only std::bad_alloc (push).
//
// The "busy" flag (the token) is set by the push that finds nobody writing (that caller then
// writes, or hands the start of a write to the I/O thread) and cleared when the holder finds the
// queue empty, so exactly one write chain runs at a time and every queued frame is picked up.
// reset() and close() take the token back. Every grant and every take-back starts a new epoch, and
// a token is its epoch: every take() names the epoch of the token it holds, and any other epoch
// takes nothing and changes nothing, so a holder that was descheduled while the link went down
// and came back up can never write beside the token's new holder, nor clear the flag under it.
// The same holds for a token that push() granted and its holder has not used for a take() since:
// reclaim_unused() takes it back for the I/O thread once it is older than the hold limit, so a
// caller stalled between its push and its write holds nobody's frames for longer. A token used
// for a take is never taken back this way: its holder may have frames in hand.
class send_queue {
  public:
    enum class push_result { queued, queued_start_writer, refused };
    struct pushed {
        push_result result = push_result::refused;
        std::uint64_t token_epoch = 0;  // of the token that queued_start_writer hands out
    };

    send_queue() = default;
    send_queue(const send_queue&) = delete;
    send_queue& operator=(const send_queue&) = delete;

    // Appends a frame. refused once closed (the frame is released); queued_start_writer when the
    // caller took the token and must write or hand the start of a write to the I/O thread.
    pushed push(outgoing_frame&& frame);

    // Whether a token handed out with `epoch` is still the current one.
    bool token_current(std::uint64_t epoch) const;

    // I/O thread: queues a heartbeat unless one already waits. queued_start_writer when the I/O
    // thread took the token and must start writing (nobody was).
    pushed push_heartbeat();

    // Removes the waiting frame of `call_id`, if it has not been taken for writing yet.
    bool withdraw(std::uint64_t call_id);

    enum class take_result { frames, empty, stale };
    // The holder of the token of `token_epoch`: moves frames from the front into `out`, at most
    // `max_frames` and, after the first, no more than `max_bytes` of bodies. empty: the queue was
    // empty and the token is given up (busy cleared); stale: the token was taken back meanwhile,
    // nothing is taken and nothing changes.
    take_result take(std::uint64_t token_epoch, std::vector<outgoing_frame>& out,
                     std::size_t max_frames, std::size_t max_bytes);

    // I/O thread: takes back a token that push() granted before `granted_before` and that has not
    // been used for a take() since, and grants it to the I/O thread. Returns the new token's epoch,
    // or 0 when there is none to take back.
    std::uint64_t reclaim_unused(std::chrono::steady_clock::time_point granted_before);

    // I/O thread, when the link is taken down: releases every waiting frame and clears the busy
    // flag (a write that was in flight is abandoned).
    void reset();

    // I/O thread, at shutdown: reset, and refuse every later push.
    void close();

    std::size_t size() const;
    // Whether the write token is held.
    bool writing() const;

  private:
    std::uint64_t grant_token(bool used);  // send_mutex held

    mutable std::mutex send_mutex;
    std::deque<outgoing_frame> frames;
    bool busy = false;
    bool heartbeat_waiting = false;
    bool closed = false;
    std::uint64_t epoch = 0;
    bool token_used = false;  // the current token served a take() (or is the I/O thread's)
    std::chrono::steady_clock::time_point granted_at;
};

}  // namespace kvz::rpc
