#include "rpc/rpc_client.h"

#include <algorithm>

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
    rpc_link::opened_call opened = link->start_call(rpc_function_id(name), std::move(body));
    return started_call{opened.id, std::move(opened.future)};
}

std::future_status rpc_client::wait_for_result(std::future<req_result>& future,
                                               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const bool alone = waiting_callers.fetch_add(1) == 0;
    std::future_status status;
    try {
        status = link->await_result(future, deadline, alone);
    } catch (...) {
        waiting_callers.fetch_sub(1);
        throw;
    }
    waiting_callers.fetch_sub(1);
    return status;
}

void rpc_client::abandon_call(std::uint64_t id) noexcept {
    link->abandon_call(id);
}

}  // namespace kvz::rpc
