#include "rpc/frame_writer.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "rpc/frame_header.h"

namespace kvz::rpc {

namespace {

// Queued frames coalesced into one gather write.
constexpr std::size_t max_batch_frames = 64;
constexpr std::size_t max_batch_bytes = 1024 * 1024;

// Gather writes a caller makes for others' frames queued meanwhile before it leaves the rest to
// the I/O thread, so that no caller is kept from its own answer for long.
constexpr int caller_write_rounds = 4;

// A view of the batch's buffer vector, so that the write operation copies two pointers instead of
// the vector.
struct buffer_span {
    using value_type = asio::const_buffer;
    using const_iterator = const asio::const_buffer*;
    const_iterator first;
    const_iterator last;
    const_iterator begin() const { return first; }
    const_iterator end() const { return last; }
};

}  // namespace

// The frames of one gather write and the headers that go with them. Owned by the write's
// completion handler until the write completes, so a write that outlives its socket still owns
// exactly what it carries.
struct frame_writer::write_batch {
    std::uint64_t generation = 0;
    std::uint64_t token_epoch = 0;  // of the caller's token that wrote part of it
    std::vector<outgoing_frame> frames;
    std::vector<header_bytes> headers;
    std::vector<asio::const_buffer> buffers;
    std::vector<iovec> parts;  // the buffers for sendmsg

    void build() {
        headers.resize(frames.size());
        buffers.clear();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const outgoing_frame& f = frames[i];
            frame_header h;
            h.frame_type = f.frame_type;
            h.body_length = static_cast<std::uint32_t>(f.body.size());
            h.call_id = f.call_id;
            h.function_id = f.function_id;
            encode_header(h, headers[i].data());
            buffers.emplace_back(headers[i].data(), headers[i].size());
            if (f.body.size() > 0) {
                buffers.emplace_back(f.body.data(), f.body.size());
            }
        }
    }
    buffer_span span() const { return {buffers.data(), buffers.data() + buffers.size()}; }
    std::size_t total() const { return asio::buffer_size(buffers); }
    // Drops the first `written` bytes from the buffers (a write that went part of the way).
    void skip(std::size_t written) {
        std::size_t first = 0;
        while (first < buffers.size() && written >= buffers[first].size()) {
            written -= buffers[first].size();
            ++first;
        }
        buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(first));
        if (!buffers.empty()) {
            buffers.front() += written;
        }
    }
    void clear() {
        frames.clear();
        headers.clear();
        buffers.clear();
    }
};

frame_writer::frame_writer(link_core& core) : core(core) {}

frame_writer::~frame_writer() = default;

// With the write token of `token_epoch`: takes batches from the queue until one has frames to write
// (the calls of the others were given up or could not be carried), and starts its write. Nothing
// when the queue is empty (the token is given up) or the token was taken back meanwhile.
void frame_writer::start_write(std::uint64_t token_epoch) {
    for (;;) {
        std::unique_ptr<write_batch> batch =
            spare_batch ? std::move(spare_batch) : std::make_unique<write_batch>();
        if (core.queue.take(token_epoch, batch->frames, max_batch_frames, max_batch_bytes) !=
            send_queue::take_result::frames) {
            spare_batch = std::move(batch);
            return;
        }
        if (core.state != link_state::up) {
            fail_unsendable(batch->frames);
        } else {
            core.calls.keep_pending(batch->frames);  // callers that gave up meanwhile
        }
        if (!batch->frames.empty()) {
            batch->token_epoch = token_epoch;
            write_frames(std::move(batch));
            return;
        }
        spare_batch = std::move(batch);
    }
}

void frame_writer::fail_unsendable(std::vector<outgoing_frame>& frames) {
    for (const outgoing_frame& f : frames) {
        if (!f.is_heartbeat()) {
            core.calls.drop(f.call_id);
        }
    }
    frames.clear();
    core.events.frames_unsendable();
}

void frame_writer::write_frames(std::unique_ptr<write_batch> batch) {
    batch->generation = core.generation;
    batch->build();
    write_batch_async(std::move(batch));
}

void frame_writer::write_batch_async(std::unique_ptr<write_batch> batch) {
    const buffer_span buffers = batch->span();
    const std::size_t total = batch->total();
    asio::async_write(
        core.socket, buffers, transfer_at_least_uncapped{total},
        [this, b = std::move(batch)](const asio::error_code& ec, std::size_t written) mutable {
            if (!ec) {
                core.report.note_sent(b->frames.size(), written);
            }
            core.guarded([&] { on_written(ec, std::move(b)); });
        });
}

void frame_writer::on_written(const asio::error_code& ec, std::unique_ptr<write_batch> batch) {
    const bool current = batch->generation == core.generation;
    const std::uint64_t token_epoch = batch->token_epoch;
    batch->clear();
    if (!spare_batch) {
        spare_batch = std::move(batch);
    }
    if (!current) {
        return;  // a stale write only releases its own frames
    }
    core.fault(fault_site::write);
    if (ec) {
        core.events.link_failed("write failed: " + ec.message(), 0);
        return;
    }
    start_write(token_epoch);
}

// The rest of a caller's write, with the token: written before anything else.
void frame_writer::resume(std::unique_ptr<write_batch> batch, std::size_t written) {
    if (batch->generation != core.generation || !core.queue.token_current(batch->token_epoch)) {
        return;  // the link went down meanwhile and failed the calls
    }
    batch->skip(written);
    write_batch_async(std::move(batch));
}

// Hands the token to the I/O thread, which starts writing unless the token was taken back
// meanwhile (the link went down), when it may already belong to another writer.
void frame_writer::post_start_write(std::uint64_t token_epoch) noexcept {
    try {
        asio::post(core.io,
                   [this, token_epoch] { core.guarded([&] { start_write(token_epoch); }); });
    } catch (...) {
        // No memory for the handler: the frames wait for the next heartbeat or call that finds
        // the token free, or fail when the link goes down.
    }
}

// Writes queued frames from the caller's thread for a few rounds, each one non-blocking gather
// write. Whatever cannot be written at once, and the token with it, goes to the I/O thread.
// The token is checked once inside the gate: while a caller is inside, the link cannot be taken
// down (closing the gate waits for it), so a token that is current there stays its holder's until
// the holder gives it up. A token taken back before (the link went down and maybe came back up
// since the push) is left alone: its frames were released and its calls failed with the link.
void frame_writer::write_as_caller(std::uint64_t token_epoch) noexcept {
    try {
        core.fault(fault_site::caller_write);
    } catch (...) {
    }
    const socket_gate::pass pass = core.gate.enter();
    if (!pass) {
        // Not up: the I/O thread fails the calls, or writes them once up.
        post_start_write(token_epoch);
        return;
    }
    if (!core.queue.token_current(token_epoch)) {
        core.gate.leave();
        return;
    }
    try {
        for (int round = 0; round < caller_write_rounds; ++round) {
            if (!write_round(pass, token_epoch)) {
                core.gate.leave();
                return;
            }
        }
    } catch (...) {
        core.gate.leave();
        core.post_recover(pass.generation);
        return;
    }
    core.gate.leave();
    post_start_write(token_epoch);
}

// One gather write from a caller's thread. Returns whether the caller goes on writing; false when
// the queue was empty (the token is off) or the rest went to the I/O thread.
bool frame_writer::write_round(const socket_gate::pass& pass, std::uint64_t token_epoch) {
    std::unique_ptr<write_batch> batch =
        caller_batch ? std::move(caller_batch) : std::make_unique<write_batch>();
    if (core.queue.take(token_epoch, batch->frames, max_batch_frames, max_batch_bytes) !=
        send_queue::take_result::frames) {
        caller_batch = std::move(batch);
        return false;  // nothing left (the token is off), or the token is no longer this caller's
    }
    core.calls.keep_pending(batch->frames);
    if (batch->frames.empty()) {
        caller_batch = std::move(batch);
        return true;
    }
    batch->generation = pass.generation;
    batch->token_epoch = token_epoch;
    batch->build();
    std::vector<iovec>& parts = batch->parts;
    parts.resize(batch->buffers.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        parts[i].iov_base = const_cast<void*>(batch->buffers[i].data());
        parts[i].iov_len = batch->buffers[i].size();
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = parts.size();
    ssize_t sent;
    do {
        sent = ::sendmsg(pass.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    const std::size_t written = sent > 0 ? static_cast<std::size_t>(sent) : 0;
    const std::size_t total = batch->total();
    // Frames count once, when they are written whole (the rest's completion counts them).
    core.report.note_sent(written == total ? batch->frames.size() : 0, written);
    core.fault(fault_site::write);
    if (written < total) {
        // Would block, or failed: the I/O thread writes the rest and meets the error itself.
        caller_batch.reset();
        auto handler = [this, b = std::move(batch), written]() mutable {
            core.guarded([&] { resume(std::move(b), written); });
        };
        asio::post(core.io, std::move(handler));
        return false;
    }
    batch->clear();
    caller_batch = std::move(batch);
    return true;
}

}  // namespace kvz::rpc
