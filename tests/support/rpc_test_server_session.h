#pragma once

#include <asio.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rpc/frame_header.h"
#include "support/rpc_test_server.h"

namespace kvz::test_support {

// One accepted connection of the rpc_test_server: a read loop that splits what arrives into
// frames, and a write queue that sends whole byte strings in order, all those queued in one gather
// write, one write at a time. In the echo without recording, the answers to what one read brought
// go out in a gather write of their own that points into the input, and reading waits until it is
// done.
//
// Threads: the server thread only. Owned by the server's list of sessions and by its own pending
// operations (std::shared_ptr). Throws nothing but std::bad_alloc.
class rpc_test_server::session : public std::enable_shared_from_this<session> {
  public:
    session(rpc_test_server& owner, asio::ip::tcp::socket s, std::size_t number);

    std::size_t number() const { return index; }
    bool is_open() const { return open; }
    void start() { read_more(); }
    void send(std::string bytes);
    void close();
    void pause() { paused = true; }
    void resume();

    // Goes on after a pause or a stall: splits what has arrived meanwhile and reads again.
    void proceed();

  private:
    static constexpr std::size_t read_size = 65536;
    // The header of an answer [0, arg] to a call [arg], and the two bytes that replace the call's
    // 0x91.
    using echo_head = std::array<std::uint8_t, rpc::frame_header_size + 2>;

    bool may_read() const { return !paused && !server.stalled; }
    void read_more();
    void on_read(const asio::error_code& ec, std::size_t n);

    // Handles every complete frame; false when reading must not go on now (closed, or an echo
    // write that points into the input is in flight).
    bool split();
    void consume(std::size_t used);
    void add_echo(const rpc::frame_header& call, std::size_t argument_at, std::size_t size);

    // echo_parts holds (argument offset, size) for an answer written in place, and (index into
    // extra, 0) for one that was built.
    void write_echo(std::size_t used);
    void on_echo_written(const asio::error_code& ec, std::size_t used);
    void write_all();
    void on_written(const asio::error_code& ec);

    rpc_test_server& server;
    asio::ip::tcp::socket socket;
    std::size_t index;
    std::vector<char> input;
    std::size_t filled = 0;
    std::deque<std::string> outbox;
    std::vector<asio::const_buffer> buffers;
    std::size_t writing = 0;  // how many of the outbox's front strings the write in flight sends
    std::vector<echo_head> heads;
    std::vector<std::pair<std::size_t, std::size_t>> echo_parts;
    std::deque<std::string> extra;
    bool echo_in_flight = false;  // an echo write that points into the input
    bool open = true;
    bool paused = false;
    bool reading = false;
};

}  // namespace kvz::test_support
