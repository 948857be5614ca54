#include "support/rpc_test_server_session.h"

#include <cstring>
#include <limits>

#include "rpc/frame_codec.h"
#include "support/one_string_array.h"

namespace kvz::test_support {

namespace {

// Everything is recorded, whatever its length or type: judging frames is the test's job.
constexpr rpc::frame_rules recorded_frames{0, 0xFFFFFFFFu, 0xFF};

// asio's transfer_all() hands the socket at most 64 KiB per write; a large answer goes out in as
// few writes as the socket takes.
std::size_t whole_write(const asio::error_code& ec, std::size_t) {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

}  // namespace

rpc_test_server::session::session(rpc_test_server& owner, asio::ip::tcp::socket s,
                                  std::size_t number)
    : server(owner), socket(std::move(s)), index(number), input(read_size) {}

void rpc_test_server::session::send(std::string bytes) {
    if (!open) {
        return;
    }
    // push_back on a deque leaves references to its elements valid, so a write in flight can go on
    // reading the strings ahead of this one.
    outbox.push_back(std::move(bytes));
    if (writing == 0 && !echo_in_flight) {
        write_all();
    }
}

void rpc_test_server::session::close() {
    open = false;
    asio::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void rpc_test_server::session::resume() {
    if (!paused) {
        return;
    }
    paused = false;
    proceed();
}

void rpc_test_server::session::proceed() {
    if (!open || reading || echo_in_flight || !may_read()) {
        return;
    }
    // Frames that arrived during a pause may already be complete in the input, so they are handled
    // before more bytes are awaited.
    if (split()) {
        read_more();
    }
}

void rpc_test_server::session::read_more() {
    if (!open || !may_read()) {
        return;
    }
    if (filled == input.size()) {
        input.resize(input.size() * 2);
    }
    reading = true;
    socket.async_read_some(asio::buffer(input.data() + filled, input.size() - filled),
                           [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                               self->on_read(ec, n);
                           });
}

void rpc_test_server::session::on_read(const asio::error_code& ec, std::size_t n) {
    reading = false;
    if (ec || !open) {
        // A read that fails while the session is open counts as closed by the peer; after this
        // side's own close(), open is already false.
        if (open) {
            server.on_closed_by_peer();
        }
        close();
        return;
    }
    filled += n;
    if (may_read() && split()) {
        read_more();
    }
}

bool rpc_test_server::session::split() {
    const bool in_place = !server.recording && server.echoing && writing == 0;
    std::size_t offset = 0;
    for (;;) {
        const rpc::parsed_frame f =
            rpc::parse_frame(input.data() + offset, filled - offset, recorded_frames);
        if (f.status == rpc::frame_status::need_more) {
            if (f.size > input.size()) {
                input.resize(f.size);
            }
            break;
        }
        if (f.status != rpc::frame_status::complete) {
            close();
            return false;
        }
        ++server.frame_count;
        const bool heartbeat = f.header.call_id == 0 && f.header.body_length == 0;
        if (in_place) {
            // The echo's answers, without recording: in place where the call is [string] (the
            // body of every client call with one string argument), built where it is not.
            if (heartbeat) {
            } else if (f.header.call_id != 0 &&
                       one_string_array(reinterpret_cast<const std::uint8_t*>(f.body),
                                        f.header.body_length)) {
                add_echo(f.header, offset + rpc::frame_header_size + 1, f.header.body_length - 1);
            } else {
                frame call{index, f.header, {}, std::string(f.body, f.header.body_length)};
                extra.push_back(response_frame(f.header.call_id, 0, call.argument()));
                echo_parts.emplace_back(extra.size() - 1, 0);
            }
            offset += f.size;
            continue;
        }
        if (!server.recording && !server.handler) {
            offset += f.size;
            continue;
        }
        frame received{index, f.header, std::string(input.data() + offset, f.size),
                       std::string(f.body, f.header.body_length)};
        offset += f.size;
        server.on_frame(shared_from_this(), std::move(received));
        if (!open) {
            return false;
        }
    }
    if (!echo_parts.empty()) {
        write_echo(offset);
        return false;
    }
    consume(offset);
    return true;
}

void rpc_test_server::session::consume(std::size_t used) {
    std::memmove(input.data(), input.data() + used, filled - used);
    filled -= used;
}

void rpc_test_server::session::add_echo(const rpc::frame_header& call, std::size_t argument_at,
                                        std::size_t size) {
    rpc::frame_header h;
    // Two bytes replace one, so the body grows by one: a 5-byte call keeps its last 4 bytes and
    // gets a 6-byte answer.
    h.body_length = call.body_length + 1;
    h.call_id = call.call_id;
    echo_head head{};
    rpc::encode_header(h, head.data());
    head[rpc::frame_header_size] = 0x92;
    head[rpc::frame_header_size + 1] = 0x00;
    heads.push_back(head);
    echo_parts.emplace_back(argument_at, size);
}

// Buffers are taken only once heads is complete, because adding to that vector could move the
// heads already in it.
void rpc_test_server::session::write_echo(std::size_t used) {
    buffers.clear();
    std::size_t next_head = 0;
    for (const auto& [at, size] : echo_parts) {
        if (size == 0) {
            buffers.emplace_back(asio::buffer(extra[at]));
            continue;
        }
        buffers.emplace_back(asio::buffer(heads[next_head++]));
        buffers.emplace_back(asio::buffer(input.data() + at, size));
    }
    echo_in_flight = true;
    asio::async_write(socket, buffers, whole_write,
                      [self = shared_from_this(), used](const asio::error_code& ec, std::size_t) {
                          self->on_echo_written(ec, used);
                      });
}

void rpc_test_server::session::on_echo_written(const asio::error_code& ec, std::size_t used) {
    echo_in_flight = false;
    heads.clear();
    echo_parts.clear();
    extra.clear();
    if (ec) {
        close();
        outbox.clear();
        return;
    }
    // This must precede proceed(), or the same calls would be split and echoed again.
    consume(used);
    if (!outbox.empty()) {
        write_all();
    }
    proceed();
}

void rpc_test_server::session::write_all() {
    buffers.clear();
    for (const std::string& bytes : outbox) {
        buffers.emplace_back(asio::buffer(bytes));
    }
    writing = outbox.size();
    asio::async_write(socket, buffers, whole_write,
                      [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                          self->on_written(ec);
                      });
}

void rpc_test_server::session::on_written(const asio::error_code& ec) {
    // Strings queued since the write began stay for the next one.
    outbox.erase(outbox.begin(), outbox.begin() + static_cast<std::ptrdiff_t>(writing));
    writing = 0;
    if (ec) {
        close();
        outbox.clear();
        return;
    }
    if (!outbox.empty()) {
        write_all();
    }
}

}  // namespace kvz::test_support
