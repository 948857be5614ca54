/*
 * Echoes RPC calls over loopback TCP and lets a test disturb the traffic: stall reading, delay
 * answers at random, cut connections or inject raw bytes. Accepted sockets become sessions, which
 * parse calls from their input, count them in the server and queue an answer holding the call's
 * own argument. The server keeps the sessions and the stall and shuffle flags, which sessions
 * consult as they read and answer. Changes from the test go through run(), because session state
 * has no lock and belongs to the I/O thread.
 */
#include "fault_injection/fault_server.h"

#include <deque>
#include <stdexcept>
#include <utility>

#include "rpc/frame_codec.h"

namespace kvz::fault_test {
namespace {

// The RPC name that a test call carries in its argument as "op":"<name>".
std::string named_operation(const std::string& argument) {
    // The match is textual, so a space after the colon defeats it. In {"op":"add"} the key is
    // found at 1, the name begins at 7 and the closing quote is at 10, giving "add". A missing key
    // or closing quote gives an empty name.
    const std::string key = "\"op\":\"";
    const std::size_t at = argument.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t begin = at + key.size();
    const std::size_t end = argument.find('"', begin);
    return end == std::string::npos ? std::string() : argument.substr(begin, end - begin);
}

// Echoes the call's id and function id, so that the caller can match answers arriving out of
// order. The body is encoded first because the header carries its length.
std::string answer_frame(const rpc::frame_header& call, const std::string& argument) {
    const msgpack::sbuffer body = rpc::encode_result(0, argument);
    rpc::frame_header header;
    header.body_length = static_cast<std::uint32_t>(body.size());
    header.call_id = call.call_id;
    header.function_id = call.function_id;
    const rpc::header_bytes head = rpc::encode_header(header);
    std::string frame(head.begin(), head.end());
    frame.append(body.data(), body.size());
    return frame;
}

}  // namespace

// One accepted connection: a read loop that splits what arrives into frames and answers each call,
// and a write queue that sends whole byte strings in order, all queued ones in one gather write.
// I/O thread only.
class fault_server::session : public std::enable_shared_from_this<session> {
  public:
    session(fault_server& owner, asio::ip::tcp::socket s) : server(owner), socket(std::move(s)) {}

    bool is_open() const { return open; }
    void start() { read_more(); }

    // Bytes for a closed session are dropped. During a write they only join the queue, and
    // on_written() sends them, so two writes never interleave on the socket.
    void send(std::string bytes) {
        if (!open) {
            return;
        }
        outbox.push_back(std::move(bytes));
        if (writing == 0) {
            write_all();
        }
    }

    // May run more than once, hence the ignored errors. The outbox is left alone because a write
    // in progress may still point into its strings.
    void close() {
        open = false;
        asio::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // Reading resumes when the stall ends.
    void resume() {
        // A read begun before the stall may still be pending; a second one would share its chunk
        // buffer.
        if (open && !reading) {
            split();
            read_more();
        }
    }

  private:
    void read_more() {
        // A stall takes effect here, so a read already pending still completes and its calls are
        // answered.
        if (!open || server.stalled) {
            return;
        }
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
        input.append(chunk.data(), n);
        if (split()) {
            read_more();
        }
    }

    // Handles every complete frame and keeps the remainder for the next read: with frames of 30
    // and 50 bytes in 100, used reaches 80 and 20 bytes stay. Returns false once a malformed frame
    // has closed the session.
    bool split() {
        std::size_t used = 0;
        for (;;) {
            const rpc::parsed_frame f =
                rpc::parse_frame(input.data() + used, input.size() - used, rpc::server_frame_rules);
            if (f.status == rpc::frame_status::need_more) {
                break;
            }
            if (f.status != rpc::frame_status::complete) {
                close();
                return false;
            }
            used += f.size;
            // Frames with call id 0 are consumed without being counted or answered.
            if (f.header.call_id != 0) {
                answer(f.header, std::string(f.body, f.header.body_length));
            }
        }
        input.erase(0, used);
        return true;
    }

    void answer(const rpc::frame_header& call, const std::string& body) {
        ++server.call_count;
        std::string argument;
        try {
            argument = rpc::decode_call_argument(body.data(), body.size());
        } catch (const std::invalid_argument&) {
            // An undecodable argument counts as misrouted and gets no answer, whereas a mismatched
            // function id below is counted and still answered.
            ++server.misrouted_count;
            return;
        }
        if (rpc::rpc_function_id(named_operation(argument)) != call.function_id) {
            ++server.misrouted_count;
        }
        std::string frame = answer_frame(call, argument);
        if (!server.shuffled) {
            send(std::move(frame));
            return;
        }
        // Delays run from 0 to 39 ms, so a later call's answer can overtake an earlier one; a draw
        // of 85 gives 5 ms. The handler holds the timer, which would otherwise be destroyed and
        // cancelled on return.
        const auto delay = std::chrono::milliseconds(server.random() % 40);
        auto timer = std::make_shared<asio::steady_timer>(socket.get_executor(), delay);
        timer->async_wait([timer, self = shared_from_this(),
                           frame = std::move(frame)](const asio::error_code& ec) mutable {
            if (!ec) {
                self->send(std::move(frame));
            }
        });
    }

    void write_all() {
        buffers.clear();
        for (const std::string& bytes : outbox) {
            buffers.emplace_back(asio::buffer(bytes));
        }
        // Remembers how many strings this write covers. Later ones are appended to the deque,
        // which leaves references to existing elements valid, so the buffers stay good until
        // on_written().
        writing = outbox.size();
        asio::async_write(socket, buffers,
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

    fault_server& server;
    asio::ip::tcp::socket socket;
    std::array<char, 65536> chunk{};
    std::string input;
    std::deque<std::string> outbox;
    std::vector<asio::const_buffer> buffers;
    std::size_t writing = 0;
    bool open = true;
    bool reading = false;
};

fault_server::fault_server(std::uint32_t seed)
    : random(seed),
      listener(asio::ip::address_v4::loopback(), true,
               [this](asio::ip::tcp::socket socket) { on_accept(std::move(socket)); }) {}

fault_server::~fault_server() {
    listener.stop([this] {
        for (auto& s : sessions) {
            s->close();
        }
        sessions.clear();
    });
}

void fault_server::on_accept(asio::ip::tcp::socket socket) {
    // Closed sessions stay in the list until the next accept or a general close.
    forget_closed();
    sessions.push_back(std::make_shared<session>(*this, std::move(socket)));
    // Starting needs shared_from_this(), so the session must already be owned by a shared_ptr.
    sessions.back()->start();
}

void fault_server::forget_closed() {
    std::vector<std::shared_ptr<session>> open;
    for (auto& s : sessions) {
        if (s->is_open()) {
            open.push_back(s);
        }
    }
    sessions.swap(open);
}

void fault_server::set_stalled(bool on) {
    run([this, on] {
        stalled = on;
        if (!on) {
            for (auto& s : sessions) {
                s->resume();
            }
        }
    });
}

void fault_server::set_shuffled(bool on) {
    run([this, on] { shuffled = on; });
}

void fault_server::close_connections() {
    run([this] {
        for (auto& s : sessions) {
            s->close();
        }
        sessions.clear();
    });
}

// Each open session queues its own copy, unframed and unchecked, behind the answers already
// waiting.
void fault_server::send_raw(const std::string& bytes) {
    run([this, &bytes] {
        for (auto& s : sessions) {
            s->send(bytes);
        }
    });
}

void fault_server::stop_listening() {
    listener.stop_listening();
}

void fault_server::start_listening() {
    listener.start_listening();
}

}  // namespace kvz::fault_test
