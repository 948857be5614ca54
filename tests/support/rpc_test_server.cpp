#include "support/rpc_test_server.h"

#include <deque>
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

}  // namespace

// One accepted connection: a read loop that splits what arrives into frames, and a write queue
// that sends whole byte strings in order, one write at a time. Server thread only.
class rpc_test_server::session : public std::enable_shared_from_this<session> {
  public:
    session(rpc_test_server& owner, asio::ip::tcp::socket s, std::size_t number)
        : server(owner), socket(std::move(s)), index(number) {}

    std::size_t number() const { return index; }
    bool is_open() const { return open; }

    void start() { read_more(); }

    void send(std::string bytes) {
        if (!open) {
            return;
        }
        outbox.push_back(std::move(bytes));
        if (outbox.size() == 1) {
            write_front();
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
        split();
        if (open && !reading) {
            read_more();
        }
    }

  private:
    void read_more() {
        reading = true;
        socket.async_read_some(asio::buffer(chunk), [self = shared_from_this()](
                                                        const asio::error_code& ec, std::size_t n) {
            self->on_read(ec, n);
        });
    }

    void on_read(const asio::error_code& ec, std::size_t n) {
        reading = false;
        if (ec || !open) {
            close();
            return;
        }
        pending.append(chunk.data(), n);
        if (paused) {
            return;
        }
        split();
        if (open) {
            read_more();
        }
    }

    void split() {
        std::size_t offset = 0;
        for (;;) {
            const rpc::parsed_frame f =
                rpc::parse_frame(pending.data() + offset, pending.size() - offset, recorded_frames);
            if (f.status == rpc::frame_status::need_more) {
                break;
            }
            if (f.status != rpc::frame_status::complete) {
                close();
                return;
            }
            frame received{index, f.header, std::string(pending.data() + offset, f.size),
                           std::string(f.body, f.header.body_length)};
            offset += f.size;
            server.on_frame(shared_from_this(), std::move(received));
            if (!open) {
                return;
            }
        }
        pending.erase(0, offset);
    }

    void write_front() {
        asio::async_write(socket, asio::buffer(outbox.front()),
                          [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                              self->outbox.pop_front();
                              if (ec) {
                                  self->close();
                                  self->outbox.clear();
                                  return;
                              }
                              if (!self->outbox.empty()) {
                                  self->write_front();
                              }
                          });
    }

    rpc_test_server& server;
    asio::ip::tcp::socket socket;
    std::size_t index;
    std::array<char, 65536> chunk{};
    std::string pending;
    std::deque<std::string> outbox;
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

rpc_test_server::frame_handler rpc_test_server::echo() {
    return [](rpc_test_server& server, const frame& f) {
        if (!f.is_heartbeat()) {
            server.respond(f.header.call_id, 0, f.argument());
        }
    };
}

rpc_test_server::frame_handler rpc_test_server::silent() {
    return [](rpc_test_server&, const frame&) {};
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

rpc_test_server::rpc_test_server(ip_family family, bool listening, int receive_buffer)
    : host_text(loopback(family).to_string()),
      handler(echo()),
      listener(
          loopback(family), listening,
          [this](asio::ip::tcp::socket socket) { on_accept(std::move(socket)); }, receive_buffer) {}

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

void rpc_test_server::on_frame(const std::shared_ptr<session>&, frame f) {
    {
        std::lock_guard<std::mutex> lock(record_mutex);
        received.push_back(f);
    }
    recorded.notify_all();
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
    run([this, &h] { handler = std::move(h); });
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
    run([this, &bytes, delay] {
        auto timer = std::make_shared<asio::steady_timer>(listener.context(), delay);
        std::weak_ptr<session> target = newest();
        timer->async_wait([timer, target, bytes](const asio::error_code& ec) {
            if (auto s = target.lock(); s && !ec) {
                s->send(bytes);
            }
        });
    });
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
    std::size_t count = 0;
    for (const frame& f : frames()) {
        count += f.is_heartbeat() ? 1 : 0;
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

bool rpc_test_server::wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) {
    return wait(timeout, [&] {
        std::size_t n = 0;
        for (const frame& f : received) {
            n += f.is_heartbeat() ? 0 : 1;
        }
        return n >= count;
    });
}

bool rpc_test_server::wait_for_heartbeats(std::size_t count, std::chrono::milliseconds timeout) {
    return wait(timeout, [&] {
        std::size_t n = 0;
        for (const frame& f : received) {
            n += f.is_heartbeat() ? 1 : 0;
        }
        return n >= count;
    });
}

}  // namespace kvz::test_support
