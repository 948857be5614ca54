#include "support/rpc_test_server.h"

#include <stdexcept>
#include <utility>

#include "rpc/frame_codec.h"
#include "support/rpc_test_server_session.h"

namespace kvz::test_support {

namespace {

// The size is not compared with header.body_length, which lets a test send a frame whose header
// disagrees with its body.
std::string frame_bytes(const rpc::frame_header& header, const char* body, std::size_t size) {
    const rpc::header_bytes head = rpc::encode_header(header);
    std::string bytes(head.begin(), head.end());
    bytes.append(body, size);
    return bytes;
}

std::string response_bytes(std::uint64_t call_id, std::int32_t code, const std::string& text) {
    const msgpack::sbuffer body = rpc::encode_result(code, text);
    rpc::frame_header header;
    header.body_length = static_cast<std::uint32_t>(body.size());
    header.call_id = call_id;
    return frame_bytes(header, body.data(), body.size());
}

}  // namespace

// An undecodable body gives "", the same as a call whose argument is empty.
std::string rpc_test_server::frame::argument() const {
    try {
        return rpc::decode_call_argument(body.data(), body.size());
    } catch (const std::invalid_argument&) {
        return "";
    }
}

namespace {

// echo()'s handler, a type of its own so that the server can tell it from every other one.
struct echo_answer {
    void operator()(rpc_test_server& server, const rpc_test_server::frame& f) const {
        if (!f.is_heartbeat()) {
            server.respond(f.header.call_id, 0, f.argument());
        }
    }
};

}  // namespace

rpc_test_server::frame_handler rpc_test_server::echo() {
    return echo_answer{};
}

// An empty handler; on_frame tests for it and calls nothing, so frames are still recorded if
// recording is on.
rpc_test_server::frame_handler rpc_test_server::silent() {
    return {};
}

rpc_test_server::frame_handler rpc_test_server::answer(std::int32_t code, std::string text) {
    return [code, text](rpc_test_server& server, const frame& f) {
        if (!f.is_heartbeat()) {
            server.respond(f.header.call_id, code, text);
        }
    };
}

rpc_test_server::frame_handler rpc_test_server::echo_after(std::chrono::milliseconds delay) {
    return [delay](rpc_test_server& server, const frame& f) {
        if (!f.is_heartbeat()) {
            server.respond_later(f.header.call_id, 0, f.argument(), delay);
        }
    };
}

namespace {

asio::ip::address loopback(rpc_test_server::ip_family family) {
    if (family == rpc_test_server::ip_family::v4) {
        return asio::ip::address_v4::loopback();
    }
    return asio::ip::address_v6::loopback();
}

}  // namespace

rpc_test_server::options rpc_test_server::unrecorded() {
    options chosen;
    chosen.recording = false;
    return chosen;
}

rpc_test_server::options rpc_test_server::unresponsive() {
    options chosen = unrecorded();
    chosen.answering = false;
    return chosen;
}

rpc_test_server::rpc_test_server(const options& chosen)
    : host_text(loopback(chosen.family).to_string()),
      recording(chosen.recording),
      handler(chosen.answering ? echo() : silent()),
      echoing(chosen.answering),
      listener(
          loopback(chosen.family), chosen.listening,
          [this](asio::ip::tcp::socket socket) { on_accept(std::move(socket)); },
          chosen.receive_buffer, chosen.port) {}

// The other options, such as port, recording and answering, keep their defaults.
rpc_test_server::rpc_test_server(ip_family family, bool listening, int receive_buffer)
    : rpc_test_server(options{family, listening, receive_buffer}) {}

rpc_test_server::~rpc_test_server() {
    listener.stop([this] {
        for (auto& s : sessions) {
            s->close();
        }
        sessions.clear();
    });
}

// Connections are numbered from 0 in order of acceptance, and a number is never reused because the
// count only grows. The mutex covers the count alone and is released before the waiters are woken
// and the session is started.
void rpc_test_server::on_accept(asio::ip::tcp::socket socket) {
    std::size_t number = 0;
    {
        std::lock_guard<std::mutex> lock(record_mutex);
        number = accepted_count++;
    }
    recorded.notify_all();
    auto s = std::make_shared<session>(*this, std::move(socket), number);
    sessions.push_back(s);
    s->start();
}

void rpc_test_server::on_closed_by_peer() {
    {
        std::lock_guard<std::mutex> lock(record_mutex);
        ++closed_count;
    }
    recorded.notify_all();
}

// The frame is recorded before the handler runs, so a test that has received the answer already
// finds the call in frames(). The mutex is released by then, so a handler may itself read the
// record. With recording off, frames(), calls() and heartbeats() stay empty.
void rpc_test_server::on_frame(const std::shared_ptr<session>&, frame f) {
    if (recording) {
        {
            std::lock_guard<std::mutex> lock(record_mutex);
            received.push_back(f);
        }
        recorded.notify_all();
    }
    if (handler) {
        handler(*this, f);
    }
}

// Discards closed sessions from the back until an open one is found: with 0 open and 1 closed, 1
// is removed and 0 returned. A closed session behind an open one stays in the list. Gives null
// when none is open.
std::shared_ptr<rpc_test_server::session> rpc_test_server::newest() {
    while (!sessions.empty() && !sessions.back()->is_open()) {
        sessions.pop_back();
    }
    return sessions.empty() ? nullptr : sessions.back();
}

void rpc_test_server::set_handler(frame_handler h) {
    // The capture of h by reference relies on run() finishing the function before it returns, as
    // do the other captures of locals below. The handler's type is read first, because the move
    // leaves h unspecified.
    run([this, &h] {
        echoing = h.target<echo_answer>() != nullptr;
        handler = std::move(h);
    });
}

std::string rpc_test_server::response_frame(std::uint64_t call_id, std::int32_t code,
                                            const std::string& text) {
    return response_bytes(call_id, code, text);
}

std::string rpc_test_server::header_only(std::uint8_t frame_type, std::uint32_t body_length,
                                         std::uint64_t call_id) {
    rpc::frame_header header;
    header.frame_type = frame_type;
    header.body_length = body_length;
    header.call_id = call_id;
    const rpc::header_bytes bytes = rpc::encode_header(header);
    return std::string(bytes.begin(), bytes.end());
}

// Goes to the newest open connection, which after a reconnect need not be the one that sent the
// call; reply() answers on the call's own connection.
void rpc_test_server::respond(std::uint64_t call_id, std::int32_t code, const std::string& text) {
    send_raw(response_bytes(call_id, code, text));
}

void rpc_test_server::respond_later(std::uint64_t call_id, std::int32_t code,
                                    const std::string& text, std::chrono::milliseconds delay) {
    std::string bytes = response_bytes(call_id, code, text);
    // The connection is chosen now, not when the delay ends, so a later connection does not get
    // this answer.
    run([this, &bytes, delay] { send_later(newest(), std::move(bytes), delay); });
}

void rpc_test_server::reply(const frame& call, std::int32_t code, const std::string& text) {
    std::string bytes = response_bytes(call.header.call_id, code, text);
    run([this, &call, &bytes] {
        // If the call's connection has closed, the answer is dropped and not sent elsewhere.
        if (auto s = connection(call.connection)) {
            s->send(std::move(bytes));
        }
    });
}

void rpc_test_server::reply_later(const frame& call, std::int32_t code, const std::string& text,
                                  std::chrono::milliseconds delay) {
    std::string bytes = response_bytes(call.header.call_id, code, text);
    run([this, &call, &bytes, delay] {
        send_later(connection(call.connection), std::move(bytes), delay);
    });
}

void rpc_test_server::send_later(const std::shared_ptr<session>& to, std::string bytes,
                                 std::chrono::milliseconds delay) {
    // The handler holds the timer itself, which keeps it alive until the wait ends; otherwise it
    // would be destroyed on return and the wait cancelled. The session is held weakly, so a
    // pending answer does not prolong its life. A null `to` is allowed: the lock then fails and
    // nothing is sent.
    auto timer = std::make_shared<asio::steady_timer>(listener.context(), delay);
    timer->async_wait([timer, target = std::weak_ptr<session>(to),
                       bytes = std::move(bytes)](const asio::error_code& ec) mutable {
        if (auto s = target.lock(); s && !ec) {
            s->send(std::move(bytes));
        }
    });
}

std::shared_ptr<rpc_test_server::session> rpc_test_server::connection(std::size_t number) {
    for (auto& s : sessions) {
        if (s->number() == number && s->is_open()) {
            return s;
        }
    }
    return nullptr;
}

void rpc_test_server::send_publication(std::int32_t code, const std::string& key,
                                       const std::string& data) {
    const msgpack::sbuffer body = rpc::encode_publication(code, key, data);
    rpc::frame_header header;
    header.frame_type = rpc::frame_type_publication;
    header.body_length = static_cast<std::uint32_t>(body.size());
    send_raw(frame_bytes(header, body.data(), body.size()));
}

// The announced length is the caller's, independent of the body: a 10-byte body with length 100
// leaves the receiver 90 bytes short.
void rpc_test_server::send_response(const frame& call, const std::string& body,
                                    std::uint32_t length) {
    rpc::frame_header header;
    header.body_length = length;
    header.call_id = call.header.call_id;
    send_frame(header, body);
}

void rpc_test_server::send_frame(const rpc::frame_header& header, const std::string& body) {
    send_raw(frame_bytes(header, body.data(), body.size()));
}

// The bytes go out as they are, without a check, and are dropped when no connection is open.
void rpc_test_server::send_raw(std::string bytes) {
    run([this, &bytes] {
        if (auto s = newest()) {
            s->send(std::move(bytes));
        }
    });
}

// Only the present connections end; the listener is not touched, so a client can connect again.
void rpc_test_server::close_connections() {
    run([this] {
        for (auto& s : sessions) {
            s->close();
        }
        sessions.clear();
    });
}

// Applies to the newest open connection at the time of the call, as does resume_reading().
void rpc_test_server::pause_reading() {
    run([this] {
        if (auto s = newest()) {
            s->pause();
        }
    });
}

void rpc_test_server::resume_reading() {
    run([this] {
        if (auto s = newest()) {
            s->resume();
        }
    });
}

void rpc_test_server::set_stalled(bool on) {
    run([this, on] {
        // Changed before the sessions proceed, so that they find the flag already cleared.
        stalled = on;
        if (!on) {
            for (auto& s : sessions) {
                s->proceed();
            }
        }
    });
}

void rpc_test_server::stop_listening() {
    listener.stop_listening();
}

void rpc_test_server::start_listening() {
    listener.start_listening();
}

std::size_t rpc_test_server::accepted() const {
    std::lock_guard<std::mutex> lock(record_mutex);
    return accepted_count;
}

std::size_t rpc_test_server::frames_received() const {
    return frame_count.load();
}

std::vector<rpc_test_server::frame> rpc_test_server::frames() const {
    std::lock_guard<std::mutex> lock(record_mutex);
    return received;
}

std::vector<rpc_test_server::frame> rpc_test_server::calls() const {
    std::vector<frame> result;
    // frames() returns a copy, so moving frames out of it leaves the record intact.
    for (frame& f : frames()) {
        if (!f.is_heartbeat()) {
            result.push_back(std::move(f));
        }
    }
    return result;
}

std::size_t rpc_test_server::heartbeats() const {
    std::lock_guard<std::mutex> lock(record_mutex);
    return recorded_with(true);
}

// The caller must hold record_mutex. It is not taken here because the callers already have it, and
// locking a std::mutex twice in one thread is not allowed.
std::size_t rpc_test_server::recorded_with(bool heartbeat) const {
    std::size_t count = 0;
    for (const frame& f : received) {
        count += f.is_heartbeat() == heartbeat ? 1 : 0;
    }
    return count;
}

// The predicate runs with record_mutex held, so it may read the record but must not lock it. A
// condition already met returns at once; after a timeout the result is the predicate's last value.
template <typename Predicate>
bool rpc_test_server::wait(std::chrono::milliseconds timeout, Predicate done) {
    std::unique_lock<std::mutex> lock(record_mutex);
    return recorded.wait_for(lock, timeout, done);
}

// The counts in these waits run from the server's start, not from the call: to wait for a first
// reconnect, ask for 2.
bool rpc_test_server::wait_for_accepted(std::size_t count, std::chrono::milliseconds timeout) {
    return wait(timeout, [&] { return accepted_count >= count; });
}

bool rpc_test_server::wait_for_closed(std::size_t count, std::chrono::milliseconds timeout) {
    return wait(timeout, [&] { return closed_count >= count; });
}

// Counts recorded frames, so with recording off any count above 0 times out; the same holds for
// heartbeats.
bool rpc_test_server::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) {
    return wait(timeout, [&] { return recorded_with(false) >= count; });
}

bool rpc_test_server::wait_for_heartbeats(std::size_t count, std::chrono::milliseconds timeout) {
    return wait(timeout, [&] { return recorded_with(true) >= count; });
}

}  // namespace kvz::test_support
