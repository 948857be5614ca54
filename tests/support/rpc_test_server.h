#pragma once

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/frame_header.h"
#include "support/loopback_acceptor.h"

namespace kvz::test_support {

// A scriptable server of the RPC link on real loopback TCP (127.0.0.1 or ::1, a free port or a
// chosen one), for tests of the client and of everything built on it, and for the fuzzers and the
// benchmarks.
//
// What it does with each frame it receives is up to a handler (default: echo(), which answers
// every call with [0, argument]); what it does besides is up to the test: answer any call later or
// out of order, send publications or any raw bytes (invalid headers, frame type 2, huge bodies),
// close the connection, stop reading (a stalled server), or stop listening for a while (the port
// stays reserved: connects are refused until listening resumes). It records every frame and every
// accepted connection. Given a receive buffer size, its connections keep that small window, so
// that a client's write of a few MiB blocks as soon as the server stops reading.
//
// With recording off it keeps nothing per frame (its memory stays flat under any load; only the
// count of frames grows), and with the echo handler it then answers without building a frame at
// all: every complete call in what one read brought is answered in one gather write whose bodies
// are the request bodies themselves, [arg] rewritten to [0, arg] by a new first byte, so that it is
// never the bottleneck of a benchmark.
//
// With recording off and the silent handler it is an RPC service that has stopped responding: it
// accepts, reads and drops everything, and counts the connections the other side closed.
//
// Threads: one internal I/O thread runs the sockets and the handler. Every public function may be
// called from any thread, the handler's included; called from another thread, an action has taken
// effect when it returns. Actions act on the newest connection and do nothing without one.
// Ownership: owned by the test; the destructor closes everything and joins the thread.
// Throws: the constructor std::system_error if it cannot listen; nothing else.
class rpc_test_server {
  public:
    enum class ip_family { v4, v6 };

    struct frame {
        std::size_t connection = 0;  // 0 for the first accepted connection, then 1, 2, ...
        rpc::frame_header header;
        std::string raw;  // the frame's bytes exactly as received, header included
        std::string body;
        bool is_heartbeat() const { return header.call_id == 0 && body.empty(); }
        std::string argument() const;  // the call's one string argument; "" if malformed
    };

    // Runs on the server thread for every frame received, after it was recorded.
    using frame_handler = std::function<void(rpc_test_server& server, const frame& received)>;

    // Answers every call with [0, its argument]; heartbeats get no answer.
    static frame_handler echo();
    // Answers nothing.
    static frame_handler silent();
    // Answers every call with [code, text].
    static frame_handler answer(std::int32_t code, std::string text);
    // Like echo(), but each answer leaves `delay` after its call arrived.
    static frame_handler echo_after(std::chrono::milliseconds delay);

    struct options {
        ip_family family = ip_family::v4;
        bool listening = true;
        int receive_buffer = 0;  // 0: the system's, which grows on its own
        std::uint16_t port = 0;  // 0: a free one
        bool recording = true;
        bool answering = true;  // false: starts with silent() instead of echo()
    };
    // The defaults, with recording off.
    static options unrecorded();
    // A service that has stopped responding: recording off, silent().
    static options unresponsive();

    explicit rpc_test_server(const options& chosen);
    explicit rpc_test_server(ip_family family = ip_family::v4, bool listening = true,
                             int receive_buffer = 0);
    ~rpc_test_server();
    rpc_test_server(const rpc_test_server&) = delete;
    rpc_test_server& operator=(const rpc_test_server&) = delete;

    const std::string& host() const { return host_text; }
    std::uint16_t port() const { return listener.port(); }

    void set_handler(frame_handler handler);

    // The bytes of a response frame with [code, text] for `call_id`, for tests that send several
    // at once with send_raw.
    static std::string response_frame(std::uint64_t call_id, std::int32_t code,
                                      const std::string& text);
    // The bytes of a frame header alone, of any type and declared body length (broken ones
    // included), for tests that send it with send_raw, with or without a body after it.
    static std::string header_only(std::uint8_t frame_type, std::uint32_t body_length,
                                   std::uint64_t call_id = 1);

    // ---- actions on the newest connection ----
    void respond(std::uint64_t call_id, std::int32_t code, const std::string& text);
    void respond_later(std::uint64_t call_id, std::int32_t code, const std::string& text,
                       std::chrono::milliseconds delay);
    // ---- answers on the connection that `call` came in on (nothing once it is closed) ----
    void reply(const frame& call, std::int32_t code, const std::string& text);
    void reply_later(const frame& call, std::int32_t code, const std::string& text,
                     std::chrono::milliseconds delay);

    void send_publication(std::int32_t code, const std::string& key, const std::string& data);
    // The header exactly as given (body_length included), then `body`.
    void send_frame(const rpc::frame_header& header, const std::string& body);
    // A response frame for `call` whose header declares `length` body bytes, then `body` as it is
    // (a body that is no answer, or shorter or longer than declared).
    void send_response(const frame& call, const std::string& body, std::uint32_t length);
    void send_raw(std::string bytes);
    void close_connections();
    void pause_reading();
    void resume_reading();
    // While stalled no connection reads, those accepted meanwhile included.
    void set_stalled(bool stalled);

    // ---- the listening socket ----
    void stop_listening();
    void start_listening();

    // ---- observations (with recording off, only accepted() and frames_received()) ----
    std::size_t accepted() const;
    std::size_t frames_received() const;  // counted with recording off too
    std::vector<frame> frames() const;    // every frame received, in arrival order
    std::vector<frame> calls() const;     // the frames that are not heartbeats
    std::size_t heartbeats() const;
    // Each waits at most `timeout` until the count is reached, and says whether it was.
    bool wait_for_accepted(std::size_t count, std::chrono::milliseconds timeout);
    // Connections that the other side closed (or reset) while this server was reading them.
    bool wait_for_closed(std::size_t count, std::chrono::milliseconds timeout);
    bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout);
    bool wait_for_heartbeats(std::size_t count, std::chrono::milliseconds timeout);

  private:
    class session;

    void run(const std::function<void()>& action) { listener.run(action); }
    void on_accept(asio::ip::tcp::socket socket);
    void on_frame(const std::shared_ptr<session>& from, frame received);
    void on_closed_by_peer();
    std::shared_ptr<session> newest();
    std::shared_ptr<session> connection(std::size_t number);
    void send_later(const std::shared_ptr<session>& to, std::string bytes,
                    std::chrono::milliseconds delay);
    // How many recorded frames are heartbeats (true) or not (false); record_mutex held.
    std::size_t recorded_with(bool heartbeat) const;
    template <typename Predicate>
    bool wait(std::chrono::milliseconds timeout, Predicate done);

    std::string host_text;
    const bool recording;
    std::vector<std::shared_ptr<session>> sessions;  // server thread only, like the next three
    frame_handler handler;
    bool echoing = true;  // the handler is echo()
    bool stalled = false;
    std::atomic<std::size_t> frame_count{0};

    mutable std::mutex record_mutex;
    std::condition_variable recorded;
    std::vector<frame> received;
    std::size_t accepted_count = 0;
    std::size_t closed_count = 0;

    // Last, so that everything an accepted connection touches exists before the first one.
    loopback_acceptor listener;
};

}  // namespace kvz::test_support
