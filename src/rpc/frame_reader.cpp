#include "rpc/frame_reader.h"

#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <utility>

#include "rpc/frame_codec.h"

namespace kvz::rpc {

namespace {

// Room for many answers, or one 64 KiB answer, per read; longer bodies are read straight into
// their own string.
constexpr std::size_t read_buffer_size = 256 * 1024;

}  // namespace

frame_reader::frame_reader(link_core& core) : core(core), payload(read_buffer_size) {}

void frame_reader::start_read(std::size_t at_least) {
    const std::uint64_t gen = core.generation;
    auto handler = [this, gen](const asio::error_code& ec, std::size_t bytes) {
        core.guarded([&] { on_read(ec, bytes, gen); });
    };
    const asio::mutable_buffer space(payload.space(), payload.space_size());
    if (at_least <= 1) {
        core.socket.async_read_some(space, std::move(handler));
    } else {
        asio::async_read(core.socket, space, transfer_at_least_uncapped{at_least},
                         std::move(handler));
    }
}

void frame_reader::on_read(const asio::error_code& ec, std::size_t bytes, std::uint64_t gen) {
    if (gen != core.generation) {
        return;  // the socket this read belonged to is gone
    }
    core.fault(fault_site::read);
    if (ec) {
        read_failed(ec);
        return;
    }
    payload.commit(bytes);
    split_frames();
}

// Hands on every complete frame in the buffer, then reads on, or takes the link down on a header
// that breaks the rules (body length 0 or at least 10 MiB, frame type other than 0 and 1).
void frame_reader::split_frames() {
    for (;;) {
        const parsed_frame frame = payload.next();
        if (frame.status != frame_status::complete) {
            settle_answers();
        }
        switch (frame.status) {
            case frame_status::complete:
                core.report.note_received(frame.size);
                handle_frame(frame);
                payload.consume(frame.size);
                break;
            case frame_status::need_more:
                if (frame.has_header && frame.size > payload.capacity()) {
                    read_large_body(frame.header);
                } else {
                    start_read(payload.reserve_frame(frame.size));
                }
                return;
            case frame_status::bad_length:
                core.events.link_failed("frame body length " +
                                            std::to_string(frame.header.body_length) +
                                            " out of range",
                                        0);
                return;
            case frame_status::bad_type:
                core.events.link_failed(
                    "frame type " + std::to_string(frame.header.frame_type) + " not allowed", 0);
                return;
        }
    }
}

// A body longer than the buffer is read straight into the string that becomes its result, so it
// is never copied out of the buffer. The string belongs to the read's handler.
void frame_reader::read_large_body(const frame_header& header) {
    const std::size_t have = payload.size() - frame_header_size;
    auto body = std::make_unique<std::string>(header.body_length, '\0');
    std::memcpy(body->data(), payload.data() + frame_header_size, have);
    payload.clear();
    const std::uint64_t gen = core.generation;
    char* rest = body->data() + have;
    const std::size_t missing = body->size() - have;
    asio::async_read(
        core.socket, asio::buffer(rest, missing), transfer_at_least_uncapped{missing},
        [this, gen, header, b = std::move(body)](const asio::error_code& ec, std::size_t) mutable {
            core.guarded([&] { on_large_body(ec, gen, header, std::move(*b)); });
        });
}

void frame_reader::on_large_body(const asio::error_code& ec, std::uint64_t gen,
                                 const frame_header& header, std::string&& body) {
    if (gen != core.generation) {
        return;
    }
    core.fault(fault_site::read);
    if (ec) {
        // A response body that could not be read fails its call.
        const bool failed = header.frame_type == frame_type_call && core.calls.fail(header.call_id);
        core.events.link_failed("read failed: " + ec.message(), failed ? 1 : 0);
        return;
    }
    core.report.note_received(frame_header_size + body.size());
    if (header.frame_type > client_frame_rules.max_frame_type) {
        core.events.link_failed("frame type " + std::to_string(header.frame_type) + " not allowed",
                                0);
        return;
    }
    if (header.frame_type == frame_type_call) {
        core.report.note_answer();
        core.calls.deliver(header.call_id, std::move(body));
    } else {
        discard_publication(body.data(), body.size());
    }
    start_read(0);
}

// Responses go to their callers (an unknown id is dropped); publications are discarded whether or
// not they decode, since the client holds no subscriptions and the stream itself is intact.
void frame_reader::handle_frame(const parsed_frame& frame) {
    const std::size_t length = frame.header.body_length;
    if (frame.header.frame_type == frame_type_call) {
        settled_call call;
        if (core.calls.claim(frame.header.call_id, call.promise)) {
            call.result = req_result{std::string(frame.body, length)};
            settled.push_back(std::move(call));
        }
        return;
    }
    discard_publication(frame.body, length);
}

// Wakes the callers whose answers the last read brought: the first here, the others through the
// courier, so that the I/O thread is back at the socket after one wake-up however many came.
void frame_reader::settle_answers() noexcept {
    if (settled.empty()) {
        return;
    }
    core.report.note_answer();
    settled.front().promise.set_value(std::move(settled.front().result));
    if (settled.size() == 1) {
        settled.clear();
        return;
    }
    settled.erase(settled.begin());
    try {
        courier.hand_over(settled);
    } catch (...) {
        for (settled_call& call : settled) {  // no memory for the hand-over: wake them here
            call.promise.set_value(std::move(call.result));
        }
        settled.clear();
    }
}

void frame_reader::discard_publication(const char* body, std::size_t size) {
    try {
        decode_publication(body, size);
    } catch (const std::invalid_argument&) {
        // undecodable: discarded like any other publication
    }
}

// A failure inside a response body fails that call with an empty body; any other read failure is
// a header read failure, whose message goes to standard output. Either way the link goes down.
void frame_reader::read_failed(const asio::error_code& ec) {
    const parsed_frame partial = payload.next();
    bool failed = false;
    if (partial.has_header && partial.status == frame_status::need_more &&
        partial.header.frame_type == frame_type_call) {
        failed = core.calls.fail(partial.header.call_id);
    } else {
        std::cout << ec.message() << '\n' << std::flush;
    }
    core.events.link_failed("read failed: " + ec.message(), failed ? 1 : 0);
}

}  // namespace kvz::rpc
