#include "support/rpc_test_server.h"

#include <array>
#include <cstring>
#include <deque>
#include <limits>
#include <stdexcept>
#include <utility>

#include "rpc/frame_codec.h"

namespace kvz::test_support {

namespace {

// Everything is recorded, whatever its length or type: judging frames is the test's job.
constexpr rpc::frame_rules recorded_frames{0, 0xFFFFFFFFu, 0xFF};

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

// The calls that the echo answers without building a frame: a body of exactly [string] (which is
// what every client call with one string argument is).
bool echoed_in_place(const char* body, std::size_t size) {
    if (size < 2 || static_cast<std::uint8_t>(body[0]) != 0x91) {
        return false;
    }
    const auto* p = reinterpret_cast<const std::uint8_t*>(body + 1);
    const std::size_t rest = size - 1;
    std::size_t head = 0;
    std::size_t length = 0;
    if ((p[0] & 0xE0) == 0xA0) {
        head = 1;
        length = p[0] & 0x1F;
    } else if (p[0] == 0xD9 && rest >= 2) {
        head = 2;
        length = p[1];
    } else if (p[0] == 0xDA && rest >= 3) {
        head = 3;
        length = (std::size_t{p[1]} << 8) | p[2];
    } else if (p[0] == 0xDB && rest >= 5) {
        head = 5;
        length =
            (std::size_t{p[1]} << 24) | (std::size_t{p[2]} << 16) | (std::size_t{p[3]} << 8) | p[4];
    } else {
        return false;
    }
    return head + length == rest;
}

// asio's transfer_all() hands the socket at most 64 KiB per write; a large answer goes out in as
// few writes as the socket takes.
std::size_t whole_write(const asio::error_code& ec, std::size_t) {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

// The header of an answer [0, arg] to a call [arg], and the two bytes that replace the call's 0x91.
using echo_head = std::array<std::uint8_t, rpc::frame_header_size + 2>;

}  // namespace

// One accepted connection: a read loop that splits what arrives into frames, and a write queue
// that sends whole byte strings in order, all those queued in one gather write, one write at a
// time. In the echo without recording, the answers to what one read brought go out in a gather
// write of their own that points into the input, and reading waits until it is done. Server
// thread only.
class rpc_test_server::session : public std::enable_shared_from_this<session> {
  public:
    session(rpc_test_server& owner, asio::ip::tcp::socket s, std::size_t number)
        : server(owner), socket(std::move(s)), index(number), input(read_size) {}

    std::size_t number() const { return index; }
    bool is_open() const { return open; }

    void start() { read_more(); }

    void send(std::string bytes) {
        if (!open) {
            return;
        }
        outbox.push_back(std::move(bytes));
        if (writing == 0 && !echo_in_flight) {
            write_all();
        }
    }

    void close() {
        open = false;
        asio::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    void pause() { paused = true; }

    void resume() {
        if (!paused) {
            return;
        }
        paused = false;
        proceed();
    }

    // Goes on after a pause or a stall: splits what has arrived meanwhile and reads again.
    void proceed() {
        if (!open || reading || echo_in_flight || !may_read()) {
            return;
        }
        if (split()) {
            read_more();
        }
    }

  private:
    static constexpr std::size_t read_size = 65536;

    bool may_read() const { return !paused && !server.stalled; }

    void read_more() {
        if (!open || !may_read()) {
            return;
        }
        if (filled == input.size()) {
            input.resize(input.size() * 2);
        }
        reading = true;
        socket.async_read_some(
            asio::buffer(input.data() + filled, input.size() - filled),
            [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                self->on_read(ec, n);
            });
    }

    void on_read(const asio::error_code& ec, std::size_t n) {
        reading = false;
        if (ec || !open) {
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

    // Handles every complete frame; false when reading must not go on now (closed, or an echo
    // write that points into the input is in flight).
    bool split() {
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
                // The echo's answers, without recording: in place where the call is [string],
                // built where it is not.
                if (heartbeat) {
                } else if (f.header.call_id != 0 && echoed_in_place(f.body, f.header.body_length)) {
                    add_echo(f.header, offset + rpc::frame_header_size + 1,
                             f.header.body_length - 1);
                } else {
                    frame call{index, f.header, {}, std::string(f.body, f.header.body_length)};
                    extra.push_back(response_bytes(f.header.call_id, 0, call.argument()));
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

    void consume(std::size_t used) {
        std::memmove(input.data(), input.data() + used, filled - used);
        filled -= used;
    }

    void add_echo(const rpc::frame_header& call, std::size_t argument_at, std::size_t size) {
        rpc::frame_header h;
        h.body_length = call.body_length + 1;
        h.call_id = call.call_id;
        echo_head head{};
        rpc::encode_header(h, head.data());
        head[rpc::frame_header_size] = 0x92;
        head[rpc::frame_header_size + 1] = 0x00;
        heads.push_back(head);
        echo_parts.emplace_back(argument_at, size);
    }

    // echo_parts holds (argument offset, size) for an answer written in place, and (index into
    // extra, 0) for one that was built.
    void write_echo(std::size_t used) {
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
        asio::async_write(
            socket, buffers, whole_write,
            [self = shared_from_this(), used](const asio::error_code& ec, std::size_t) {
                self->on_echo_written(ec, used);
            });
    }

    void on_echo_written(const asio::error_code& ec, std::size_t used) {
        echo_in_flight = false;
        heads.clear();
        echo_parts.clear();
        extra.clear();
        if (ec) {
            close();
            outbox.clear();
            return;
        }
        consume(used);
        if (!outbox.empty()) {
            write_all();
        }
        proceed();
    }

    void write_all() {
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

    void on_written(const asio::error_code& ec) {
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

std::shared_ptr<rpc_test_server::session> rpc_test_server::newest() {
    while (!sessions.empty() && !sessions.back()->is_open()) {
        sessions.pop_back();
    }
    return sessions.empty() ? nullptr : sessions.back();
}

void rpc_test_server::set_handler(frame_handler h) {
    run([this, &h] {
        echoing = h.target<echo_answer>() != nullptr;
        handler = std::move(h);
    });
}

std::string rpc_test_server::response_frame(std::uint64_t call_id, std::int32_t code,
                                            const std::string& text) {
    return response_bytes(call_id, code, text);
}

void rpc_test_server::respond(std::uint64_t call_id, std::int32_t code, const std::string& text) {
    send_raw(response_bytes(call_id, code, text));
}

void rpc_test_server::respond_later(std::uint64_t call_id, std::int32_t code,
                                    const std::string& text, std::chrono::milliseconds delay) {
    std::string bytes = response_bytes(call_id, code, text);
    run([this, &bytes, delay] { send_later(newest(), std::move(bytes), delay); });
}

void rpc_test_server::reply(const frame& call, std::int32_t code, const std::string& text) {
    std::string bytes = response_bytes(call.header.call_id, code, text);
    run([this, &call, &bytes] {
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

void rpc_test_server::send_frame(const rpc::frame_header& header, const std::string& body) {
    send_raw(frame_bytes(header, body.data(), body.size()));
}

void rpc_test_server::send_raw(std::string bytes) {
    run([this, &bytes] {
        if (auto s = newest()) {
            s->send(std::move(bytes));
        }
    });
}

void rpc_test_server::close_connections() {
    run([this] {
        for (auto& s : sessions) {
            s->close();
        }
        sessions.clear();
    });
}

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

std::size_t rpc_test_server::recorded_with(bool heartbeat) const {
    std::size_t count = 0;
    for (const frame& f : received) {
        count += f.is_heartbeat() == heartbeat ? 1 : 0;
    }
    return count;
}

template <typename Predicate>
bool rpc_test_server::wait(std::chrono::milliseconds timeout, Predicate done) {
    std::unique_lock<std::mutex> lock(record_mutex);
    return recorded.wait_for(lock, timeout, done);
}

bool rpc_test_server::wait_for_accepted(std::size_t count, std::chrono::milliseconds timeout) {
    return wait(timeout, [&] { return accepted_count >= count; });
}

bool rpc_test_server::wait_for_closed(std::size_t count, std::chrono::milliseconds timeout) {
    return wait(timeout, [&] { return closed_count >= count; });
}

bool rpc_test_server::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) {
    return wait(timeout, [&] { return recorded_with(false) >= count; });
}

bool rpc_test_server::wait_for_heartbeats(std::size_t count, std::chrono::milliseconds timeout) {
    return wait(timeout, [&] { return recorded_with(true) >= count; });
}

}  // namespace kvz::test_support
