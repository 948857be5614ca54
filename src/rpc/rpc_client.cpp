#include "rpc/rpc_client.h"

#include "rpc/rpc_link.h"

namespace kvz::rpc {

rpc_client::rpc_client() : link(std::make_unique<rpc_link>()) {}

rpc_client::~rpc_client() {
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

rpc_client::started_call rpc_client::start_call(const std::string& name, msgpack::sbuffer body) {
    started_call call;
    call.caller = link->enter();
    rpc_link::opened_call opened = link->start_call(rpc_function_id(name), std::move(body));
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

}  // namespace kvz::rpc
