#include "rpc/frame_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <system_error>
#include <utility>

#include "rpc/frame_codec.h"
#include "rpc/link_times.h"

namespace kvz::rpc {

namespace {

// Room for many answers, or one 64 KiB answer, per read; longer bodies are read straight into
// their own string.
constexpr std::size_t read_buffer_size = 256 * 1024;

// Reads the I/O thread makes in one go before it lets other handlers run: one, so that the writes
// that callers posted meanwhile go out before it reads on (with more, the link carried 5 to 15 %
// fewer calls per second at 16 callers).
constexpr std::size_t io_reads_per_turn = 1;
// A reading caller reads until it would block, as often as its answer needs.
constexpr std::size_t caller_reads_per_turn = 64;

}  // namespace

frame_reader::frame_reader(link_core& core)
    : core(core), wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), payload(read_buffer_size) {
    if (wake_fd < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

frame_reader::~frame_reader() {
    ::close(wake_fd);
}

// Sequentially consistent, as is the census's count: a caller that takes the token and then finds
// itself alone, and a caller that enters and then finds the token free, cannot both be wrong
// (see read_for_caller and caller_entered).
bool frame_reader::take_token(read_token_holder who, std::uint64_t epoch) noexcept {
    std::uint64_t expected = token_of(read_token_holder::none, epoch);
    return token.compare_exchange_strong(expected, token_of(who, epoch));
}

// Gives the token of `epoch` back; one of another epoch or holder is left as it is.
void frame_reader::give_token(read_token_holder who, std::uint64_t epoch) noexcept {
    std::uint64_t expected = token_of(who, epoch);
    token.compare_exchange_strong(expected, token_of(read_token_holder::none, epoch),
                                  std::memory_order_release, std::memory_order_relaxed);
}

bool frame_reader::io_holds_token() const noexcept {
    return token.load(std::memory_order_acquire) ==
           token_of(read_token_holder::io, core.generation);
}

void frame_reader::reset() noexcept {
    token.store(token_of(read_token_holder::none, core.generation));
    wanted.store(false);
    wait_armed = false;  // a wait still outstanding belongs to the old socket
    payload.clear();
    mid_frame.store(false, std::memory_order_release);
    failure = {};
}

// With the token held: a read brought bytes.
void frame_reader::note_bytes() noexcept {
    last_bytes_at.store(clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

bool frame_reader::stalled_mid_frame(clock::time_point now) const noexcept {
    if (!mid_frame.load(std::memory_order_acquire)) {
        return false;
    }
    const clock::time_point last{clock::duration(last_bytes_at.load(std::memory_order_relaxed))};
    return now - last >= frame_progress_timeout;
}

// ---- the I/O thread ---------------------------------------------------------------------------

// Arms the one wait of this socket unless it is armed already: a wait fires on every readiness,
// so a second one would only run the same reads again.
void frame_reader::wait_readable() {
    if (wait_armed) {
        return;
    }
    const std::uint64_t gen = core.generation;
    core.socket.async_wait(asio::ip::tcp::socket::wait_read,
                           [this, gen](const asio::error_code& ec) {
                               waits_outstanding.fetch_sub(1, std::memory_order_relaxed);
                               core.guarded([&] { on_readable(ec, gen); });
                           });
    waits_outstanding.fetch_add(1, std::memory_order_relaxed);
    wait_armed = true;
}

void frame_reader::on_readable(const asio::error_code& ec, std::uint64_t gen) {
    if (gen != core.generation) {
        return;  // the socket this wait belonged to is gone
    }
    wait_armed = false;
    // An error of the wait itself shows again in the read, which reports it.
    (void)ec;
    read_on_io();
}

// Reads on the I/O thread unless it is reading already (a long body: that read ends by arming the
// wait) or a caller holds the token. Then the I/O thread leaves the socket to the caller, without a
// wait (one would fire again and again on the bytes the caller has yet to read), and says so in
// "wanted": the caller gives the token back and, seeing it, posts the wait here.
void frame_reader::read_on_io() {
    if (io_holds_token()) {
        return;
    }
    if (!take_token(read_token_holder::io, core.generation)) {
        wanted.store(true);
        if (!take_token(read_token_holder::io, core.generation)) {
            return;
        }
    }
    wanted.store(false);
    read_with_token();
}

// I/O thread: the link is up and nobody watches the socket (a hand-back that could not be posted):
// the I/O thread reads again.
void frame_reader::watch() {
    if (!wait_armed && token.load(std::memory_order_acquire) ==
                           token_of(read_token_holder::none, core.generation)) {
        read_on_io();
    }
}

// Reads on with the token held by the I/O thread.
void frame_reader::read_with_token() {
    core.fault(fault_site::read);
    if (failure) {
        const asio::error_code ec = std::exchange(failure, {});
        read_failed(ec);
        return;
    }
    switch (read_available(core.socket.native_handle(), io_reads_per_turn)) {
        case outcome::would_block:
            give_token(read_token_holder::io, core.generation);
            wait_readable();
            return;
        case outcome::more: {
            give_token(read_token_holder::io, core.generation);
            const std::uint64_t gen = core.generation;
            asio::post(core.io, [this, gen] {
                core.guarded([&] {
                    if (gen == core.generation) {
                        read_on_io();
                    }
                });
            });
            return;
        }
        case outcome::large_body:
            // Keeps the token until the body is read.
            read_large_body(payload.next().header);
            return;
        case outcome::bad_frame:
            report_broken_frame();
            return;
        case outcome::failed:
            read_failed(std::exchange(failure, {}));
            return;
    }
}

// Reads what the socket holds and hands on every complete frame, at most `max_reads` system calls.
// A read that brings less than it had room for has emptied the socket, so the next one is not
// made. With the token held, on the I/O thread or the reading caller's thread.
frame_reader::outcome frame_reader::read_available(int fd, std::size_t max_reads) {
    bool drained = false;
    for (std::size_t reads = 0;;) {
        const outcome split = split_frames();
        if (split != outcome::would_block || drained) {
            return split;
        }
        if (reads == max_reads) {
            return outcome::more;
        }
        ++reads;
        const std::size_t room = payload.space_size();
        const ssize_t n = ::recv(fd, payload.space(), room, MSG_DONTWAIT);
        if (n > 0) {
            note_bytes();
            payload.commit(static_cast<std::size_t>(n));
            drained = static_cast<std::size_t>(n) < room;
            continue;
        }
        if (n == 0) {
            failure = asio::error::eof;
            return outcome::failed;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return outcome::would_block;
        }
        failure = asio::error_code(errno, asio::error::get_system_category());
        return outcome::failed;
    }
}

// Hands on every complete frame in the buffer and makes room for the next. would_block: more bytes
// are needed; large_body: the next frame is longer than the buffer; bad_frame: a header that
// breaks the rules (body length 0 or at least 10 MiB, frame type other than 0 and 1).
frame_reader::outcome frame_reader::split_frames() {
    for (;;) {
        const parsed_frame frame = payload.next();
        if (frame.status != frame_status::complete) {
            answers.settle(own_call);
        }
        switch (frame.status) {
            case frame_status::complete:
                core.report.note_received(frame.size);
                answers.take(frame);
                payload.consume(frame.size);
                break;
            case frame_status::need_more:
                mid_frame.store(payload.size() > 0, std::memory_order_release);
                if (frame.has_header && frame.size > payload.capacity()) {
                    return outcome::large_body;
                }
                payload.reserve_frame(frame.size);
                return outcome::would_block;
            case frame_status::bad_length:
            case frame_status::bad_type:
                return outcome::bad_frame;
        }
    }
}

void frame_reader::report_broken_frame() {
    const parsed_frame frame = payload.next();
    give_token(read_token_holder::io, core.generation);
    if (frame.status == frame_status::bad_length) {
        core.events.link_failed(
            "frame body length " + std::to_string(frame.header.body_length) + " out of range", 0);
    } else {
        core.events.link_failed(
            "frame type " + std::to_string(frame.header.frame_type) + " not allowed", 0);
    }
}

// A body longer than the buffer is read straight into the string that becomes its result, so it
// is never copied out of the buffer. The string belongs to the read's handler; the I/O thread
// keeps the token until the body is in.
void frame_reader::read_large_body(const frame_header& header) {
    const std::size_t have = payload.size() - frame_header_size;
    auto body = std::make_unique<std::string>(header.body_length, '\0');
    std::memcpy(body->data(), payload.data() + frame_header_size, have);
    payload.clear();
    const std::uint64_t gen = core.generation;
    char* rest = body->data() + have;
    const std::size_t missing = body->size() - have;
    // transfer_at_least_uncapped, noting every read that brought bytes.
    auto progress = [this, missing](const asio::error_code& ec, std::size_t done) -> std::size_t {
        if (done > 0) {
            note_bytes();
        }
        return transfer_at_least_uncapped{missing}(ec, done);
    };
    asio::async_read(
        core.socket, asio::buffer(rest, missing), progress,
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
        give_token(read_token_holder::io, core.generation);
        const bool failed = header.frame_type == frame_type_call && core.calls.fail(header.call_id);
        core.events.link_failed("read failed: " + ec.message(), failed ? 1 : 0);
        return;
    }
    core.report.note_received(frame_header_size + body.size());
    if (header.frame_type > client_frame_rules.max_frame_type) {
        give_token(read_token_holder::io, core.generation);
        core.events.link_failed("frame type " + std::to_string(header.frame_type) + " not allowed",
                                0);
        return;
    }
    answers.take_large(header, std::move(body));
    read_with_token();
}

void frame_reader::settle_answers() noexcept {
    if (holder_of(token.load(std::memory_order_acquire)) != read_token_holder::caller) {
        answers.settle(own_call);
    }
}

// A failure inside a response body fails that call with an empty body; any other read failure is
// a header read failure, whose message goes to standard output. Either way the link goes down.
// Called with the token held by the I/O thread.
void frame_reader::read_failed(const asio::error_code& ec) {
    const parsed_frame partial = payload.next();
    give_token(read_token_holder::io, core.generation);
    bool failed = false;
    if (partial.has_header && partial.status == frame_status::need_more &&
        partial.header.frame_type == frame_type_call) {
        failed = core.calls.fail(partial.header.call_id);
    } else {
        std::cout << ec.message() << '\n' << std::flush;
    }
    core.events.link_failed("read failed: " + ec.message(), failed ? 1 : 0);
}

// ---- a caller's thread ------------------------------------------------------------------------

// The caller reads only inside the gate, with the token of the gate's generation, for a call that
// is still in the table, and only while it is alone. Once it holds the token nobody else can take
// the call out (only a read does that, or the link going down, which waits at the gate until the
// caller left), so its answer reaches it here, from its own read; a call that someone took out
// before is on its way to the future, where the caller then waits.
bool frame_reader::read_for_caller(std::uint64_t id, std::future<req_result>& mine,
                                   clock::time_point deadline,
                                   clock::time_point spin_until) noexcept {
    const socket_gate::pass pass = core.gate.enter();
    if (!pass) {
        return false;
    }
    if (!take_token(read_token_holder::caller, pass.generation)) {
        core.gate.leave();
        return false;
    }
    // A caller that enters from here on finds the token taken and wakes this one; one that
    // entered before shows in the census.
    woken.store(false);
    std::uint64_t ignored;
    (void)::read(wake_fd, &ignored, sizeof ignored);
    if (!core.census.alone() || !core.calls.is_pending(id)) {
        leave_as_caller(pass, false);
        return false;
    }
    own_call = id;
    reading_for.store(id, std::memory_order_relaxed);
    bool must_hand_back = false;
    try {
        must_hand_back = read_until_ready(pass.fd, mine, deadline, spin_until);
        core.fault(fault_site::read);
    } catch (...) {
        answers.settle(own_call);
        failure = {};
        own_call = 0;
        reading_for.store(0, std::memory_order_relaxed);
        give_token(read_token_holder::caller, pass.generation);
        core.gate.leave();
        core.post_recover(pass.generation);
        return true;
    }
    leave_as_caller(pass, must_hand_back);
    return true;
}

// Reads answers until `mine` is ready or `deadline` passes. Returns true when the reading must go
// to the I/O thread (another caller entered, a long body, a fault to report).
bool frame_reader::read_until_ready(int fd, std::future<req_result>& mine,
                                    clock::time_point deadline, clock::time_point spin_until) {
    for (;;) {
        if (read_available(fd, caller_reads_per_turn) != outcome::would_block) {
            return true;
        }
        if (mine.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            return false;
        }
        if (!core.census.alone()) {
            return true;
        }
        const auto now = clock::now();
        const auto left = deadline - now;
        if (left <= clock::duration::zero()) {
            return false;
        }
        if (now < spin_until) {
            continue;  // the answer is expected any moment: read again without sleeping
        }
        if (!sleep_on_socket(fd, left)) {
            return false;
        }
    }
}

// Sleeps in poll() until the socket is readable, another caller enters, or at most `left` (and a
// second). Returns false when poll() failed.
bool frame_reader::sleep_on_socket(int fd, clock::duration left) {
    pollfd waits[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (::poll(waits, 2, static_cast<int>(std::min<long long>(ms, 1000))) < 0 && errno != EINTR) {
        return false;
    }
    if (waits[1].revents != 0) {
        std::uint64_t ignored;
        (void)::read(wake_fd, &ignored, sizeof ignored);
    }
    return true;
}

// Wakes the caller that reads for itself, once per taking of the token: it then finds itself no
// longer alone and gives the socket back.
void frame_reader::caller_entered() noexcept {
    if (holder_of(token.load()) == read_token_holder::caller && !woken.exchange(true)) {
        const std::uint64_t one = 1;
        (void)::write(wake_fd, &one, sizeof one);
    }
}

// Gives the token back and leaves the gate. The I/O thread gets a read when it must take over
// (another caller entered, a long body, a fault to report), or else its wait back when it found
// the token taken meanwhile.
void frame_reader::leave_as_caller(const socket_gate::pass& pass, bool must_hand_back) noexcept {
    own_call = 0;
    reading_for.store(0, std::memory_order_relaxed);
    give_token(read_token_holder::caller, pass.generation);
    const bool wait_wanted = wanted.exchange(false);
    if (must_hand_back) {
        post_read(pass.generation);
    } else if (wait_wanted) {
        post_wait();
    }
    core.gate.leave();
}

void frame_reader::post_read(std::uint64_t gen) noexcept {
    try {
        asio::post(core.io, [this, gen] {
            core.guarded([&] {
                if (gen == core.generation) {
                    read_on_io();
                }
            });
        });
    } catch (...) {
        // No memory for the handler: the heartbeat finds the socket unwatched and reads.
    }
}

// Arming the wait is enough: a wait armed on a socket that holds bytes fires at once.
void frame_reader::post_wait() noexcept {
    try {
        asio::post(core.io, [this] {
            core.guarded([&] {
                if (core.state == link_state::up) {
                    wait_readable();
                }
            });
        });
    } catch (...) {
        // No memory for the handler: the heartbeat finds the socket unwatched and reads.
    }
}

}  // namespace kvz::rpc
