#pragma once

#include <asio.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rpc/answer_courier.h"
#include "rpc/frame_header.h"
#include "rpc/link_core.h"
#include "rpc/read_buffer.h"

namespace kvz::rpc {

// The read loop of an up link: reads into the receive buffer, splits it into frames in place,
// reads a body longer than the buffer straight into its own string, and hands the answers to
// their callers (the first of each read itself, the rest through the courier). It owns the
// receive buffer, the answers of the current read and the courier with its thread. A read error or
// a frame that breaks the rules is reported as link_failed().
//
// Threads: the I/O thread only, except stop_courier (the owner, after the I/O thread ended).
// Owned by rpc_link. Throws: the constructor std::system_error (the courier's thread) or
// std::bad_alloc; start std::bad_alloc (its callers guard it).
class frame_reader {
  public:
    explicit frame_reader(link_core& core);
    frame_reader(const frame_reader&) = delete;
    frame_reader& operator=(const frame_reader&) = delete;

    // Starts the read loop on a new connection.
    void start() { start_read(0); }
    // Forgets buffered data (the next connection starts on a frame boundary).
    void reset() noexcept { payload.clear(); }
    // Wakes the callers whose answers were taken from the table and not yet handed on.
    void settle_answers() noexcept;
    void stop_courier() { courier.stop(); }

  private:
    void start_read(std::size_t at_least);
    void on_read(const asio::error_code& ec, std::size_t bytes, std::uint64_t gen);
    void split_frames();
    void read_large_body(const frame_header& header);
    void on_large_body(const asio::error_code& ec, std::uint64_t gen, const frame_header& header,
                       std::string&& body);
    void handle_frame(const parsed_frame& frame);
    void discard_publication(const char* body, std::size_t size);
    void read_failed(const asio::error_code& ec);

    link_core& core;
    read_buffer payload;
    std::vector<settled_call> settled;  // answers of the current read, in order
    answer_courier courier;
};

}  // namespace kvz::rpc
