#include "rpc/rpc_client.h"

#include "rpc/rpc_link.h"

namespace kvz::rpc {

rpc_client::rpc_client() : link(std::make_unique<rpc_link>()) {}

rpc_client::~rpc_client() {
    // Shuts the link down while it is still whole; the unique_ptr destroys it only after this
    // body.
    shutdown();
}

void rpc_client::set_auto_reconnect() {
    link->set_auto_reconnect();
}

void rpc_client::start_heartbeat(std::uint64_t seconds) {
    link->start_heartbeat(seconds);
}

bool rpc_client::connect_to(const std::string& host, std::uint16_t port, unsigned wait_seconds) {
    return link->connect_to(host, port, wait_seconds);
}

void rpc_client::shutdown() {
    shutting_down.store(true);
    link->shutdown();
}

bool rpc_client::is_connected() const {
    return link->is_connected();
}

void rpc_client::set_link_observer(std::shared_ptr<link_observer> observer) {
    link->set_link_observer(std::move(observer));
}

void rpc_client::share_counters(std::shared_ptr<link_counters> counters) {
    link->share_counters(std::move(counters));
}

link_stats rpc_client::stats() const {
    return link->stats();
}

rpc_client::started_call rpc_client::start_call(const std::string& name, msgpack::sbuffer body,
                                                bool awaited) {
    started_call call;
    call.caller = link->enter();
    rpc_link::opened_call opened =
        link->start_call(rpc_function_id(name), std::move(body), awaited);
    call.id = opened.id;
    call.future = std::move(opened.future);
    return call;
}

std::future_status rpc_client::wait_for_result(started_call& call,
                                               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    return link->await_result(call.id, call.future, deadline, call.caller);
}

void rpc_client::abandon_call(std::uint64_t id) noexcept {
    link->abandon_call(id);
}

// The link breaks every pending call with one shared link_down_error that knows no reason; the
// reason is added here, on the caller's thread: the client's shutdown, or the link's last failure,
// which the link notes before it fails the calls (link_events_relay, link_reporter).
req_result rpc_client::take_result(std::future<req_result>& future) {
    try {
        return future.get();
    } catch (const std::future_error&) {
        if (shutting_down.load()) {
            static const auto shut_down =
                std::make_shared<const std::string>("the client was shut down");
            throw link_down_error(shut_down);
        }
        throw link_down_error(link->stats().last_failure);
    }
}

}  // namespace kvz::rpc
