#pragma once

#include <asio.hpp>

#include <memory>
#include <vector>

#include "rpc/link_core.h"
#include "rpc/outgoing_frame.h"

namespace kvz::rpc {

// Writes the send queue's frames to the socket in order, several per gather write, one writer at a
// time: whoever holds the send queue's write token (see send_queue.h). While the link is not up,
// frames cannot be carried: their calls fail at once and the coordinator hears
// frames_unsendable(). A failed write is reported as link_failed().
//
// Who writes. A caller whose push finds no write going on takes the token. On an otherwise quiet
// link (no other caller in it, see caller_census) it writes its own frame (and whatever was queued
// meanwhile, for a few rounds) with one non-blocking gather write inside the socket gate, so a call
// after a quiet moment needs no wake-up of the I/O thread; what the socket does not take at once
// goes to the I/O thread with the token. While other calls wait, it hands the token to the I/O
// thread, whose writes gather more frames each (callers writing there cost 10 to 15 % of the call
// rate at 16 callers, in more and smaller writes that each wake the peer):
//
//   caller:     push ─token─▶ enter gate ─▶ sendmsg ─all─▶ take the next frames ... none: token off
//                                              │ part, would block, error
//                                              ▼
//   I/O thread:          resume: async_write the rest ─▶ start_write: queue ─▶ async_write ...
//   (heartbeat, or a push while the link is not up: start_write on the I/O thread)
//
// Every use of the token names its epoch (send_queue::take), so a holder whose token was taken
// back, because the link went down after its push or because it stalled before its first take for
// longer than write_token_hold_limit (link_watch), writes nothing; a caller checks its token once
// inside the socket gate, where the link cannot go down under it.
//
// It owns the spare batches (reused so that a busy link does not allocate per write; the I/O
// thread's and the token-holding caller's); a batch in flight is owned by its write's completion
// handler.
//
// Threads: write_as_caller and post_start_write on the caller's thread that holds the write token;
// everything else on the I/O thread (start_write also from link_watch, with a token taken back).
// Owned by rpc_link. Throws std::bad_alloc from start_write (its callers guard it); write_as_caller
// nothing.
class frame_writer {
  public:
    explicit frame_writer(link_core& core);
    ~frame_writer();
    frame_writer(const frame_writer&) = delete;
    frame_writer& operator=(const frame_writer&) = delete;

    // I/O thread, holding the write token of `token_epoch`.
    void start_write(std::uint64_t token_epoch);
    // A caller's thread, holding the write token of `token_epoch` (see send_queue): writes the
    // queued frames itself, or hands the token to the I/O thread.
    void write_as_caller(std::uint64_t token_epoch) noexcept;
    void post_start_write(std::uint64_t token_epoch) noexcept;

  private:
    struct write_batch;

    void fail_unsendable(std::vector<outgoing_frame>& frames);
    void write_frames(std::unique_ptr<write_batch> batch);
    void write_batch_async(std::unique_ptr<write_batch> batch);
    bool write_round(const socket_gate::pass& pass, std::uint64_t token_epoch);
    void resume(std::unique_ptr<write_batch> batch, std::size_t written);
    void on_written(const asio::error_code& ec, std::unique_ptr<write_batch> batch);

    link_core& core;
    std::unique_ptr<write_batch> spare_batch;
    // Used only by the caller that holds the write token (the token passes under the queue's
    // mutex, which orders the uses).
    std::unique_ptr<write_batch> caller_batch;
};

}  // namespace kvz::rpc
