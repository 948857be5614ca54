#pragma once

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
// Threads: push and withdraw run on callers' threads, take on whichever thread holds the token,
// everything else on the client's I/O thread. All state is guarded by one mutex (the client's
// send_mutex), held only inside these functions. Owned by the client's link. Throws only
// std::bad_alloc (push).
//
// The "busy" flag (the token) is set by the push that finds nobody writing (that caller then
// writes, or hands the start of a write to the I/O thread) and cleared when the holder finds the
// queue empty, so exactly one write chain runs at a time and every queued frame is picked up.
// reset() and close() take the token back; the token's epoch counts them, so that a hand-over
// posted by a holder whose token was taken back meanwhile can be recognised and dropped.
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

    // I/O thread: whether a token handed out with `epoch` is still the current one.
    bool token_current(std::uint64_t epoch) const;

    // I/O thread: queues a heartbeat unless one already waits. Returns whether the I/O thread must
    // start writing (it was idle).
    bool push_heartbeat();

    // Removes the waiting frame of `call_id`, if it has not been taken for writing yet.
    bool withdraw(std::uint64_t call_id);

    // I/O thread: moves frames from the front into `out`, at most `max_frames` and, after the
    // first, no more than `max_bytes` of bodies. When the queue is empty it takes nothing, clears
    // the busy flag and returns false.
    bool take(std::vector<outgoing_frame>& out, std::size_t max_frames, std::size_t max_bytes);

    // I/O thread, when the link is taken down: releases every waiting frame and clears the busy
    // flag (a write that was in flight is abandoned).
    void reset();

    // I/O thread, at shutdown: reset, and refuse every later push.
    void close();

    std::size_t size() const;

  private:
    mutable std::mutex send_mutex;
    std::deque<outgoing_frame> frames;
    bool busy = false;
    bool heartbeat_waiting = false;
    bool closed = false;
    std::uint64_t epoch = 0;
};

}  // namespace kvz::rpc
