#pragma once

#include <asio.hpp>

#include <cstdint>

#include "rpc/frame_reader.h"
#include "rpc/frame_writer.h"
#include "rpc/link_core.h"

namespace kvz::rpc {

// The heartbeat: a timer that queues a heartbeat frame every period while the link is up (never a
// second one while one still waits) and hands it to the writer; it also has the reader watch the
// socket again should nobody be watching it (a hand-back that found no memory to be posted). It
// owns the timer and the period.
//
// Threads: the I/O thread only (the owner reaches it by posting start). Owned by rpc_link.
// Throws what the timer throws (its callers guard start; stop is called inside a try).
class link_heartbeat {
  public:
    link_heartbeat(link_core& core, frame_writer& writer, frame_reader& reader)
        : core(core), writer(writer), reader(reader) {}
    link_heartbeat(const link_heartbeat&) = delete;
    link_heartbeat& operator=(const link_heartbeat&) = delete;

    // Sends a heartbeat every `seconds` seconds from now on (0 sends none).
    void start(std::uint64_t seconds) { arm(seconds); }
    void stop() { timer.cancel(); }

  private:
    void arm(std::uint64_t seconds);
    void on_heartbeat(const asio::error_code& ec);

    link_core& core;
    frame_writer& writer;
    frame_reader& reader;
    asio::steady_timer timer{core.io};
    std::uint64_t period_seconds = 0;
};

}  // namespace kvz::rpc
