#pragma once

#include <asio.hpp>

#include <cstdint>

#include "rpc/frame_reader.h"
#include "rpc/frame_writer.h"
#include "rpc/link_core.h"

namespace kvz::rpc {

// The watch over an up link's two tokens: a timer that every link_watch_period
// - takes the link down when a frame has begun to arrive and then made no progress for
//   frame_progress_timeout (frame_reader::stalled_mid_frame), whoever holds the read token: a peer
//   that stops half-way through a frame would otherwise hold every later answer for ever;
// - takes the write token back from a caller that was granted it more than write_token_hold_limit
//   ago and has not begun to write (send_queue::reclaim_unused), and has the I/O thread write the
//   queue, so that a stalled caller holds nobody else's frames for longer.
// Its ticks carry the generation of the link they watch and stop once it has moved on.
//
// Threads: the I/O thread only. Owned by rpc_link. Throws what the timer throws (start runs
// inside link_up, whose callers guard it; stop is called inside a try).
class link_watch {
  public:
    link_watch(link_core& core, frame_writer& writer, frame_reader& reader)
        : core(core), writer(writer), reader(reader) {}
    link_watch(const link_watch&) = delete;
    link_watch& operator=(const link_watch&) = delete;

    // Watches the link that has just come up (generation core.generation).
    void start() { arm(core.generation); }
    void stop() { timer.cancel(); }

  private:
    void arm(std::uint64_t gen);
    void on_tick(const asio::error_code& ec, std::uint64_t gen);

    link_core& core;
    frame_writer& writer;
    frame_reader& reader;
    asio::steady_timer timer{core.io};
};

}  // namespace kvz::rpc
