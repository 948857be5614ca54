#pragma once

#include <asio.hpp>

#include <memory>
#include <vector>

#include "rpc/link_core.h"
#include "rpc/outgoing_frame.h"

namespace kvz::rpc {

// Writes the send queue's frames to the socket in order, several per gather write, one write in
// flight at a time. It owns the in-flight flag and a spare batch (reused so that a busy link does
// not allocate per write); a batch in flight is owned by its write's completion handler. While the
// link is not up, frames cannot be carried: their calls fail at once and the coordinator hears
// frames_unsendable(). A failed write is reported as link_failed().
//
// Threads: the I/O thread only (callers reach it by posting start_write). Owned by rpc_link.
// Throws std::bad_alloc from start_write (its callers guard it).
class frame_writer {
  public:
    explicit frame_writer(link_core& core);
    ~frame_writer();
    frame_writer(const frame_writer&) = delete;
    frame_writer& operator=(const frame_writer&) = delete;

    void start_write();
    // The socket is gone or new: no write of the current generation is in flight.
    void reset() noexcept { write_in_flight = false; }

  private:
    struct write_batch;

    void fail_unsendable(std::vector<outgoing_frame>& frames);
    void write_frames(std::unique_ptr<write_batch> batch);
    void on_written(const asio::error_code& ec, std::unique_ptr<write_batch> batch);

    link_core& core;
    bool write_in_flight = false;
    std::unique_ptr<write_batch> spare_batch;
};

}  // namespace kvz::rpc
