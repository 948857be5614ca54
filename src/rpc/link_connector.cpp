#include "rpc/link_connector.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

namespace kvz::rpc {

namespace {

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

}  // namespace

// ---- owner side ------------------------------------------------------------------------------

bool link_connector::connect_to(const std::string& host_text, std::uint16_t port_number,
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
    if (core.closed.load()) {
        return false;
    }
    if (core.connected.load()) {
        return true;
    }
    parse_address(stored_host);  // throws std::system_error before anything starts

    // The caller counts as waiting before the attempt can start, so a link that comes up at once
    // is still one that connect_to waited for.
    std::unique_lock<std::mutex> lock(connect_mutex);
    ++connect_waiters;
    lock.unlock();
    try {
        asio::post(core.io, [this] { core.guarded([this] { request_connect(); }); });
    } catch (...) {
        lock.lock();
        --connect_waiters;
        throw;
    }
    const auto now = clock::now();
    const auto limit =
        std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max() - now);
    const std::chrono::seconds wait(std::min<std::int64_t>(wait_seconds, limit.count() - 1));
    lock.lock();
    connect_cv.wait_until(lock, now + wait,
                          [this] { return core.connected.load() || core.closed.load(); });
    --connect_waiters;
    return core.connected.load();
}

// ---- attempts (I/O thread) --------------------------------------------------------------------

void link_connector::retry_forever() {
    retries_left = std::numeric_limits<std::int32_t>::max();
}

void link_connector::request_connect() {
    address_known = true;
    if (!core.stopping && core.state == link_state::down) {
        attempt();
    }
}

void link_connector::attempt() {
    core.state = link_state::connecting;
    last_attempt = clock::now();
    asio::ip::tcp::endpoint endpoint;
    try {
        endpoint = stored_endpoint();
        core.fault(fault_site::connect);
        renew_socket(endpoint.protocol());
    } catch (const std::exception& e) {
        core.close_socket();
        attempt_error = e.what();  // an unparsable address or a socket that cannot open costs one
        attempt_failed();
        return;
    } catch (...) {
        core.close_socket();
        attempt_failed();
        return;
    }
    const std::uint64_t gen = core.generation;
    core.socket.async_connect(endpoint, [this, gen](const asio::error_code& ec) {
        core.guarded([&] { on_connected(ec, gen); });
    });
    arm_connect_timer(gen);
}

// Bounds the attempt of generation `gen`: a peer whose answers are lost would otherwise hold it
// until the kernel gives up, about two minutes, and no other attempt would start meanwhile.
void link_connector::arm_connect_timer(std::uint64_t gen) {
    connect_timer.expires_after(connect_attempt_timeout);
    connect_timer.async_wait([this, gen](const asio::error_code& ec) {
        core.guarded([&] { on_connect_timeout(ec, gen); });
    });
}

// The attempt got no answer in time and ends as a failed one. Its connect completion, which still
// comes (with operation_aborted), then belongs to an older generation and does nothing.
void link_connector::on_connect_timeout(const asio::error_code& ec, std::uint64_t gen) {
    if (ec || gen != core.generation || core.stopping || core.state != link_state::connecting) {
        return;
    }
    ++core.generation;
    core.close_socket();
    attempt_error = "no answer to the connect attempt within " +
                    std::to_string(connect_attempt_timeout.count()) + " ms";
    attempt_failed();
}

asio::ip::tcp::endpoint link_connector::stored_endpoint() {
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
void link_connector::renew_socket(const asio::ip::tcp& protocol) {
    core.close_socket();
    ++core.generation;
    core.socket = asio::ip::tcp::socket(core.io);
    core.socket.open(protocol);
}

void link_connector::on_connected(const asio::error_code& ec, std::uint64_t gen) {
    if (gen != core.generation || core.stopping) {
        return;
    }
    connect_timer.cancel();
    if (ec) {
        core.close_socket();
        attempt_error = ec.message();
        attempt_failed();
        return;
    }
    asio::error_code ignored;
    core.socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    watch_peer();
    core.events.link_up();
}

// Has the kernel end the connection when the peer stops acknowledging, so that a peer that vanished
// without FIN or RST takes the link down within seconds instead of the kernel's fifteen minutes.
// An option that cannot be set leaves the link as it was, only slower to notice a dead peer.
void link_connector::watch_peer() {
    asio::ip::tcp::socket& socket = core.socket;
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

void link_connector::attempt_failed() {
    core.state = link_state::down;
    core.report.note_attempt_failed(std::exchange(attempt_error, "connect attempt failed"));
    if (retries_left <= 0) {
        return;
    }
    --retries_left;
    schedule_retry();
}

// Ends the attempt in flight as failed, for `reason`, after a handler threw during it.
void link_connector::give_up_attempt(const std::string& reason) noexcept {
    core.close_socket();
    try {
        attempt_error = reason;
        attempt_failed();
    } catch (...) {
        core.state = link_state::down;
    }
}

// The next attempt starts one pause after the previous one started (at once if that is past).
// Only one attempt is ever in flight or waiting: in any other state this starts nothing.
void link_connector::schedule_retry() {
    if (core.stopping || core.state != link_state::down || !address_known) {
        return;
    }
    const auto at =
        std::max(clock::now(), last_attempt + std::chrono::milliseconds(retry_pause_ms));
    retry_timer.expires_at(at);
    retry_timer.async_wait(
        [this](const asio::error_code& ec) { core.guarded([&] { on_retry_timer(ec); }); });
    core.state = link_state::waiting;
}

void link_connector::on_retry_timer(const asio::error_code& ec) {
    if (ec || core.stopping || core.state != link_state::waiting) {
        return;
    }
    core.state = link_state::down;
    attempt();
}

// ---- the waiters (I/O thread) -----------------------------------------------------------------

// Marks the link up and wakes a connect_to caller. Under connect_mutex, so that whether a caller
// was still waiting (and so returns true) is known exactly.
bool link_connector::mark_connected() {
    bool awaited = false;
    {
        std::lock_guard<std::mutex> lock(connect_mutex);
        core.connected.store(true);
        awaited = connect_waiters > 0;
    }
    connect_cv.notify_all();
    return awaited;
}

void link_connector::wake_waiters() {
    { std::lock_guard<std::mutex> lock(connect_mutex); }
    connect_cv.notify_all();
}

// Cancels both timers; their handlers check `stopping` in any case.
void link_connector::stop() {
    retry_timer.cancel();
    connect_timer.cancel();
}

}  // namespace kvz::rpc
