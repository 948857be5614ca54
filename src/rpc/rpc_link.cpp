#include "rpc/rpc_link.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <iostream>
#include <limits>
#include <system_error>
#include <utility>

namespace kvz::rpc {

namespace {

// Room for many answers, or one 64 KiB answer, per read; longer bodies are read straight into
// their own string.
constexpr std::size_t read_buffer_size = 256 * 1024;

// Queued frames coalesced into one gather write.
constexpr std::size_t max_batch_frames = 64;
constexpr std::size_t max_batch_bytes = 1024 * 1024;

// Longest timer period accepted, so that "now + period" cannot overflow the clock.
constexpr std::uint64_t max_period_seconds = 100ull * 365 * 24 * 3600;

// Numeric IPv6 text first, then dotted-decimal IPv4; host names are never resolved.
asio::ip::address parse_address(const std::string& text) {
    asio::error_code v6_error;
    const asio::ip::address_v6 v6 = asio::ip::make_address_v6(text, v6_error);
    if (!v6_error) {
        return v6;
    }
    asio::error_code v4_error;
    const asio::ip::address_v4 v4 = asio::ip::make_address_v4(text, v4_error);
    if (v4_error) {
        throw std::system_error(v4_error, "not a numeric IPv4 or IPv6 address: " + text);
    }
    return v4;
}

// Completion condition for reads and writes of at least `minimum` bytes (all of the buffers when
// `minimum` is their size). asio's own conditions cap every system call at 64 KiB, which turns a
// large frame into dozens of calls; this lets one call move whatever the socket can take.
struct transfer_at_least_uncapped {
    std::size_t minimum;
    std::size_t operator()(const asio::error_code& ec, std::size_t done) const {
        return ec || done >= minimum ? 0 : std::numeric_limits<std::size_t>::max() / 2;
    }
};

// A socket option of one int, for the TCP options that asio has no name for.
template <int Level, int Name>
class int_option {
  public:
    explicit int_option(int v) : value(v) {}
    template <typename Protocol>
    int level(const Protocol&) const {
        return Level;
    }
    template <typename Protocol>
    int name(const Protocol&) const {
        return Name;
    }
    template <typename Protocol>
    const int* data(const Protocol&) const {
        return &value;
    }
    template <typename Protocol>
    std::size_t size(const Protocol&) const {
        return sizeof(value);
    }

  private:
    int value;
};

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
struct rpc_link::write_batch {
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

template <typename Body>
void rpc_link::guarded(Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        recover();
    }
}

rpc_link::rpc_link()
    : work_guard(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          io.get_executor())),
      payload(read_buffer_size) {
    io_thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "rpc_io");  // shows in top -H and debuggers
        run_io();
    });
}

// Runs handlers until the context runs out of work. After each burst of work the thread keeps
// polling for poll_policy's window before it blocks, so that an answer or a new call that comes
// within it is handled without waking a sleeping thread. Every handler guards itself; the catch
// only keeps the thread alive if one did not.
void rpc_link::run_io() {
    auto last_work = clock::now();
    for (;;) {
        try {
            if (io.poll() > 0) {
                last_work = clock::now();
                continue;
            }
            if (io.stopped()) {
                return;
            }
            if (clock::now() - last_work < poll_policy::io_window(call_gaps.value())) {
                continue;
            }
            if (io.run_one() == 0) {
                return;
            }
            last_work = clock::now();
        } catch (...) {
        }
    }
}

rpc_link::~rpc_link() {
    shutdown();
}

// ---- owner side ------------------------------------------------------------------------------

void rpc_link::set_auto_reconnect() {
    asio::post(io, [this] {
        auto_reconnect = true;
        retries_left = std::numeric_limits<std::int32_t>::max();
    });
}

void rpc_link::start_heartbeat(std::uint64_t seconds) {
    asio::post(io, [this, seconds] { guarded([&] { arm_heartbeat(seconds); }); });
}

bool rpc_link::connect_to(const std::string& host_text, std::uint16_t port_number,
                          unsigned wait_seconds) {
    std::string stored_host;
    {
        std::lock_guard<std::mutex> lock(connect_mutex);
        if (port == 0) {
            host = host_text;
            port = port_number;
        }
        stored_host = host;
    }
    if (closed.load()) {
        return false;
    }
    if (connected.load()) {
        return true;
    }
    parse_address(stored_host);  // throws std::system_error before anything starts
    asio::post(io, [this] { guarded([this] { request_connect(); }); });

    const auto now = clock::now();
    const auto limit =
        std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max() - now);
    const std::chrono::seconds wait(std::min<std::int64_t>(wait_seconds, limit.count() - 1));
    std::unique_lock<std::mutex> lock(connect_mutex);
    ++connect_waiters;
    connect_cv.wait_until(lock, now + wait, [this] { return connected.load() || closed.load(); });
    --connect_waiters;
    return connected.load();
}

void rpc_link::shutdown() {
    std::lock_guard<std::mutex> lock(shutdown_mutex);
    if (!io_thread.joinable()) {
        return;
    }
    closed.store(true);
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    asio::post(io, [this, &done] {
        shutdown_task();
        done.set_value();
    });
    finished.wait();
    work_guard.reset();
    io_thread.join();
    courier.stop();
}

rpc_link::opened_call rpc_link::start_call(std::uint32_t function_id, msgpack::sbuffer body) {
    // A body the peer would not accept fails here, alone, before it takes an id: sent, it would
    // make the peer close the link and so fail every other caller's call too.
    sendable_body_length(body.size());
    opened_call call = calls.open();
    if (call.id == 0) {
        return call;  // shut down: the future is already broken
    }
    outgoing_frame frame;
    frame.call_id = call.id;
    frame.body = std::move(body);
    frame.function_id = function_id;
    try {
        switch (queue.push(std::move(frame))) {
            case send_queue::push_result::refused:
                calls.drop(call.id);
                break;
            case send_queue::push_result::queued_start_writer:
                asio::post(io, [this] {
                    call_gaps.note_call(clock::now());
                    guarded([this] { start_write(); });
                });
                break;
            case send_queue::push_result::queued:
                break;
        }
    } catch (...) {
        abandon_call(call.id);
        throw;
    }
    return call;
}

void rpc_link::abandon_call(std::uint64_t id) noexcept {
    calls.drop(id);
    queue.withdraw(id);
}

// ---- connection management (I/O thread) -------------------------------------------------------

void rpc_link::request_connect() {
    address_known = true;
    if (!stopping && state == link_state::down) {
        attempt();
    }
}

void rpc_link::attempt() {
    state = link_state::connecting;
    last_attempt = clock::now();
    asio::ip::tcp::endpoint endpoint;
    try {
        endpoint = stored_endpoint();
        fault(fault_site::connect);
        renew_socket(endpoint.protocol());
    } catch (const std::exception& e) {
        close_socket();
        attempt_error = e.what();  // an unparsable address or a socket that cannot open costs one
        attempt_failed();
        return;
    } catch (...) {
        close_socket();
        attempt_failed();
        return;
    }
    const std::uint64_t gen = generation;
    socket.async_connect(endpoint, [this, gen](const asio::error_code& ec) {
        guarded([&] { on_connected(ec, gen); });
    });
    arm_connect_timer(gen);
}

// Bounds the attempt of generation `gen`: a peer whose answers are lost would otherwise hold it
// until the kernel gives up, about two minutes, and no other attempt would start meanwhile.
void rpc_link::arm_connect_timer(std::uint64_t gen) {
    connect_timer.expires_after(connect_attempt_timeout);
    connect_timer.async_wait(
        [this, gen](const asio::error_code& ec) { guarded([&] { on_connect_timeout(ec, gen); }); });
}

// The attempt got no answer in time and ends as a failed one. Its connect completion, which still
// comes (with operation_aborted), then belongs to an older generation and does nothing.
void rpc_link::on_connect_timeout(const asio::error_code& ec, std::uint64_t gen) {
    if (ec || gen != generation || stopping || state != link_state::connecting) {
        return;
    }
    ++generation;
    close_socket();
    attempt_error = "no answer to the connect attempt within " +
                    std::to_string(connect_attempt_timeout.count()) + " ms";
    attempt_failed();
}

asio::ip::tcp::endpoint rpc_link::stored_endpoint() {
    std::string text;
    std::uint16_t number = 0;
    {
        std::lock_guard<std::mutex> lock(connect_mutex);
        text = host;
        number = port;
    }
    return asio::ip::tcp::endpoint(parse_address(text), number);
}

// A fresh socket of the endpoint's family; outstanding operations on the old one complete with
// operation_aborted and find the generation moved on.
void rpc_link::renew_socket(const asio::ip::tcp& protocol) {
    close_socket();
    ++generation;
    socket = asio::ip::tcp::socket(io);
    socket.open(protocol);
}

void rpc_link::on_connected(const asio::error_code& ec, std::uint64_t gen) {
    if (gen != generation || stopping) {
        return;
    }
    connect_timer.cancel();
    if (ec) {
        close_socket();
        attempt_error = ec.message();
        attempt_failed();
        return;
    }
    link_up();
}

void rpc_link::link_up() {
    ++generation;
    state = link_state::up;
    asio::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    watch_peer();
    payload.clear();
    write_in_flight = false;
    report.note_up(mark_connected());
    start_read(0);
}

// Has the kernel end the connection when the peer stops acknowledging, so that a peer that vanished
// without FIN or RST takes the link down within seconds instead of the kernel's fifteen minutes.
// An option that cannot be set leaves the link as it was, only slower to notice a dead peer.
void rpc_link::watch_peer() {
    asio::error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    socket.set_option(
        int_option<IPPROTO_TCP, TCP_KEEPIDLE>(static_cast<int>(keepalive_idle.count())), ignored);
    socket.set_option(
        int_option<IPPROTO_TCP, TCP_KEEPINTVL>(static_cast<int>(keepalive_interval.count())),
        ignored);
    socket.set_option(int_option<IPPROTO_TCP, TCP_KEEPCNT>(keepalive_count), ignored);
    socket.set_option(
        int_option<IPPROTO_TCP, TCP_USER_TIMEOUT>(static_cast<int>(link_user_timeout.count())),
        ignored);
}

void rpc_link::attempt_failed() {
    state = link_state::down;
    report.note_attempt_failed(std::exchange(attempt_error, "connect attempt failed"));
    if (retries_left <= 0) {
        return;
    }
    --retries_left;
    schedule_retry();
}

// The next attempt starts one pause after the previous one started (at once if that is past).
// Only one attempt is ever in flight or waiting: in any other state this starts nothing.
void rpc_link::schedule_retry() {
    if (stopping || state != link_state::down || !address_known) {
        return;
    }
    const auto at =
        std::max(clock::now(), last_attempt + std::chrono::milliseconds(retry_pause_ms));
    retry_timer.expires_at(at);
    retry_timer.async_wait(
        [this](const asio::error_code& ec) { guarded([&] { on_retry_timer(ec); }); });
    state = link_state::waiting;
}

void rpc_link::on_retry_timer(const asio::error_code& ec) {
    if (ec || stopping || state != link_state::waiting) {
        return;
    }
    state = link_state::down;
    attempt();
}

void rpc_link::link_failure(const std::string& reason, std::size_t failed_before) noexcept {
    take_down(reason, failed_before);
    if (auto_reconnect) {
        try {
            schedule_retry();
        } catch (...) {
            state = link_state::down;
        }
    }
}

// Takes the link down: every completion still outstanding belongs to an older generation, every
// queued frame is released and every pending call fails with "broken promise". `failed_before`
// calls already failed on the way here (a response body that could not be read).
void rpc_link::take_down(const std::string& reason, std::size_t failed_before) noexcept {
    if (state != link_state::up) {
        return;
    }
    ++generation;
    state = link_state::down;
    connected.store(false);
    close_socket();
    write_in_flight = false;
    payload.clear();
    queue.reset();
    report.note_down(reason, failed_before + calls.drop_all());
}

void rpc_link::close_socket() noexcept {
    asio::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
}

void rpc_link::notify_connect_waiter() {
    { std::lock_guard<std::mutex> lock(connect_mutex); }
    connect_cv.notify_all();
}

// Marks the link up and wakes a connect_to caller. Under connect_mutex, so that whether a caller
// was still waiting (and so returns true) is known exactly.
bool rpc_link::mark_connected() {
    bool awaited = false;
    {
        std::lock_guard<std::mutex> lock(connect_mutex);
        connected.store(true);
        awaited = connect_waiters > 0;
    }
    connect_cv.notify_all();
    return awaited;
}

void rpc_link::arm_heartbeat(std::uint64_t seconds) {
    if (stopping || seconds == 0) {
        return;
    }
    heartbeat_seconds = std::min(seconds, max_period_seconds);
    heartbeat_timer.expires_after(std::chrono::seconds(heartbeat_seconds));
    heartbeat_timer.async_wait([this](const asio::error_code& ec) { on_heartbeat(ec); });
}

// Queues a heartbeat while the link is up (never a second one while one still waits), then arms
// the next period whatever happened.
void rpc_link::on_heartbeat(const asio::error_code& ec) {
    if (ec == asio::error::operation_aborted || stopping) {
        return;
    }
    if (state == link_state::up) {
        guarded([this] {
            fault(fault_site::heartbeat);
            if (queue.push_heartbeat()) {
                start_write();
            }
        });
    }
    guarded([this] { arm_heartbeat(heartbeat_seconds); });
}

void rpc_link::shutdown_task() {
    stopping = true;
    ++generation;
    state = link_state::down;
    connected.store(false);
    try {
        heartbeat_timer.cancel();
        retry_timer.cancel();
        connect_timer.cancel();
    } catch (...) {
        // Their handlers check `stopping` in any case.
    }
    close_socket();  // also cancels a connect in flight
    write_in_flight = false;
    queue.close();
    calls.close();
    notify_connect_waiter();
    report.note_closed();
}

void rpc_link::fault(fault_site site) {
    if (fault_hook) {
        fault_hook(site);
    }
}

// Restores a consistent state after a handler threw: a live link is taken down (and reconnected),
// a connect attempt counts as failed, and otherwise nothing is left queued or waiting.
void rpc_link::recover() noexcept {
    settle_answers();  // answers already taken from the table still reach their callers
    if (state == link_state::up) {
        link_failure("internal error on the I/O thread");
        return;
    }
    if (state == link_state::connecting) {
        close_socket();
        try {
            attempt_error = "internal error on the I/O thread";
            attempt_failed();
        } catch (...) {
            state = link_state::down;
        }
        return;
    }
    write_in_flight = false;
    queue.reset();
    calls.drop_all();
}

// ---- call engine (I/O thread) ---------------------------------------------------------------

// Writes the queued frames in order, several per gather write, one write at a time. While the link
// is not up, frames cannot be carried: their calls fail at once and, with automatic reconnection,
// a reconnection is scheduled if none is in flight or waiting.
void rpc_link::start_write() {
    if (write_in_flight) {
        return;
    }
    for (;;) {
        std::unique_ptr<write_batch> batch =
            spare_batch ? std::move(spare_batch) : std::make_unique<write_batch>();
        if (!queue.take(batch->frames, max_batch_frames, max_batch_bytes)) {
            spare_batch = std::move(batch);
            return;
        }
        if (state != link_state::up) {
            fail_unsendable(batch->frames);
        } else {
            calls.keep_pending(batch->frames);  // callers that gave up meanwhile
        }
        if (!batch->frames.empty()) {
            write_frames(std::move(batch));
            return;
        }
        spare_batch = std::move(batch);
    }
}

void rpc_link::fail_unsendable(std::vector<outgoing_frame>& frames) {
    for (const outgoing_frame& f : frames) {
        if (!f.is_heartbeat()) {
            calls.drop(f.call_id);
        }
    }
    frames.clear();
    if (auto_reconnect) {
        schedule_retry();
    }
}

void rpc_link::write_frames(std::unique_ptr<write_batch> batch) {
    batch->generation = generation;
    batch->build();
    const buffer_span buffers = batch->span();
    const std::size_t total = asio::buffer_size(batch->buffers);
    write_in_flight = true;
    asio::async_write(
        socket, buffers, transfer_at_least_uncapped{total},
        [this, b = std::move(batch)](const asio::error_code& ec, std::size_t written) mutable {
            if (!ec) {
                report.note_sent(b->frames.size(), written);
            }
            guarded([&] { on_written(ec, std::move(b)); });
        });
}

void rpc_link::on_written(const asio::error_code& ec, std::unique_ptr<write_batch> batch) {
    const bool current = batch->generation == generation;
    batch->clear();
    if (!spare_batch) {
        spare_batch = std::move(batch);
    }
    if (!current) {
        return;  // a stale write only releases its own frames
    }
    write_in_flight = false;
    fault(fault_site::write);
    if (ec) {
        link_failure("write failed: " + ec.message());
        return;
    }
    start_write();
}

void rpc_link::start_read(std::size_t at_least) {
    const std::uint64_t gen = generation;
    auto handler = [this, gen](const asio::error_code& ec, std::size_t bytes) {
        guarded([&] { on_read(ec, bytes, gen); });
    };
    const asio::mutable_buffer space(payload.space(), payload.space_size());
    if (at_least <= 1) {
        socket.async_read_some(space, std::move(handler));
    } else {
        asio::async_read(socket, space, transfer_at_least_uncapped{at_least}, std::move(handler));
    }
}

void rpc_link::on_read(const asio::error_code& ec, std::size_t bytes, std::uint64_t gen) {
    if (gen != generation) {
        return;  // the socket this read belonged to is gone
    }
    fault(fault_site::read);
    if (ec) {
        read_failed(ec);
        return;
    }
    payload.commit(bytes);
    split_frames();
}

// Hands on every complete frame in the buffer, then reads on, or takes the link down on a header
// that breaks the rules (body length 0 or at least 10 MiB, frame type other than 0 and 1).
void rpc_link::split_frames() {
    for (;;) {
        const parsed_frame frame = payload.next();
        if (frame.status != frame_status::complete) {
            settle_answers();
        }
        switch (frame.status) {
            case frame_status::complete:
                report.note_received(frame.size);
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
                link_failure("frame body length " + std::to_string(frame.header.body_length) +
                             " out of range");
                return;
            case frame_status::bad_type:
                link_failure("frame type " + std::to_string(frame.header.frame_type) +
                             " not allowed");
                return;
        }
    }
}

// A body longer than the buffer is read straight into the string that becomes its result, so it
// is never copied out of the buffer. The string belongs to the read's handler.
void rpc_link::read_large_body(const frame_header& header) {
    const std::size_t have = payload.size() - frame_header_size;
    auto body = std::make_unique<std::string>(header.body_length, '\0');
    std::memcpy(body->data(), payload.data() + frame_header_size, have);
    payload.clear();
    const std::uint64_t gen = generation;
    char* rest = body->data() + have;
    const std::size_t missing = body->size() - have;
    asio::async_read(
        socket, asio::buffer(rest, missing), transfer_at_least_uncapped{missing},
        [this, gen, header, b = std::move(body)](const asio::error_code& ec, std::size_t) mutable {
            guarded([&] { on_large_body(ec, gen, header, std::move(*b)); });
        });
}

void rpc_link::on_large_body(const asio::error_code& ec, std::uint64_t gen,
                             const frame_header& header, std::string&& body) {
    if (gen != generation) {
        return;
    }
    fault(fault_site::read);
    if (ec) {
        // A response body that could not be read fails its call.
        const bool failed = header.frame_type == frame_type_call && calls.fail(header.call_id);
        link_failure("read failed: " + ec.message(), failed ? 1 : 0);
        return;
    }
    report.note_received(frame_header_size + body.size());
    if (header.frame_type > client_frame_rules.max_frame_type) {
        link_failure("frame type " + std::to_string(header.frame_type) + " not allowed");
        return;
    }
    if (header.frame_type == frame_type_call) {
        report.note_answer();
        calls.deliver(header.call_id, std::move(body));
    } else {
        discard_publication(body.data(), body.size());
    }
    start_read(0);
}

// Responses go to their callers (an unknown id is dropped); publications are discarded whether or
// not they decode, since the client holds no subscriptions and the stream itself is intact.
void rpc_link::handle_frame(const parsed_frame& frame) {
    const std::size_t length = frame.header.body_length;
    if (frame.header.frame_type == frame_type_call) {
        settled_call call;
        if (calls.claim(frame.header.call_id, call.promise)) {
            call.result = req_result{std::string(frame.body, length)};
            settled.push_back(std::move(call));
        }
        return;
    }
    discard_publication(frame.body, length);
}

// Wakes the callers whose answers the last read brought: the first here, the others through the
// courier, so that the I/O thread is back at the socket after one wake-up however many came.
void rpc_link::settle_answers() noexcept {
    if (settled.empty()) {
        return;
    }
    report.note_answer();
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

void rpc_link::discard_publication(const char* body, std::size_t size) {
    try {
        decode_publication(body, size);
    } catch (const std::invalid_argument&) {
        // undecodable: discarded like any other publication
    }
}

// A failure inside a response body fails that call with an empty body; any other read failure is
// a header read failure, whose message goes to standard output. Either way the link goes down.
void rpc_link::read_failed(const asio::error_code& ec) {
    const parsed_frame partial = payload.next();
    bool failed = false;
    if (partial.has_header && partial.status == frame_status::need_more &&
        partial.header.frame_type == frame_type_call) {
        failed = calls.fail(partial.header.call_id);
    } else {
        std::cout << ec.message() << '\n' << std::flush;
    }
    link_failure("read failed: " + ec.message(), failed ? 1 : 0);
}

link_stats rpc_link::stats() const {
    link_stats s = report.stats();
    s.up = connected.load();
    s.pending_calls = calls.size();
    return s;
}

}  // namespace kvz::rpc
