#include "rpc/frame_writer.h"

#include <cstdint>
#include <utility>

#include "rpc/frame_header.h"

namespace kvz::rpc {

namespace {

// Queued frames coalesced into one gather write.
constexpr std::size_t max_batch_frames = 64;
constexpr std::size_t max_batch_bytes = 1024 * 1024;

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
    std::vector<outgoing_frame> frames;
    std::vector<header_bytes> headers;
    std::vector<asio::const_buffer> buffers;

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
    void clear() {
        frames.clear();
        headers.clear();
        buffers.clear();
    }
};

frame_writer::frame_writer(link_core& core) : core(core) {}

frame_writer::~frame_writer() = default;

// Takes batches from the queue until one has frames to write (the calls of the others were given
// up or could not be carried), and starts its write.
void frame_writer::start_write() {
    if (write_in_flight) {
        return;
    }
    for (;;) {
        std::unique_ptr<write_batch> batch =
            spare_batch ? std::move(spare_batch) : std::make_unique<write_batch>();
        if (!core.queue.take(batch->frames, max_batch_frames, max_batch_bytes)) {
            spare_batch = std::move(batch);
            return;
        }
        if (core.state != link_state::up) {
            fail_unsendable(batch->frames);
        } else {
            core.calls.keep_pending(batch->frames);  // callers that gave up meanwhile
        }
        if (!batch->frames.empty()) {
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
    const buffer_span buffers = batch->span();
    const std::size_t total = asio::buffer_size(batch->buffers);
    write_in_flight = true;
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
    batch->clear();
    if (!spare_batch) {
        spare_batch = std::move(batch);
    }
    if (!current) {
        return;  // a stale write only releases its own frames
    }
    write_in_flight = false;
    core.fault(fault_site::write);
    if (ec) {
        core.events.link_failed("write failed: " + ec.message(), 0);
        return;
    }
    start_write();
}

}  // namespace kvz::rpc
