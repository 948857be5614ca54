#include "rpc/pending_call_table.h"

#include <algorithm>
#include <string>
#include <utility>

namespace kvz::rpc {

pending_call_table::opened_call pending_call_table::open() {
    call_promise promise;
    opened_call call;
    call.future = promise.get_future();
    std::lock_guard<std::mutex> lock(pending_mutex);
    if (closed) {
        return call;  // `promise` is destroyed unsatisfied: the future is broken
    }
    call.id = ++last_call_id;
    pending_calls.emplace(call.id, std::move(promise));
    return call;
}

bool pending_call_table::take(std::uint64_t id, call_promise& out) {
    std::lock_guard<std::mutex> lock(pending_mutex);
    auto it = pending_calls.find(id);
    if (it == pending_calls.end()) {
        return false;
    }
    out = std::move(it->second);
    pending_calls.erase(it);
    return true;
}

void pending_call_table::deliver(std::uint64_t id, const char* body, std::size_t size) {
    call_promise promise;
    if (take(id, promise)) {
        promise.set_value(req_result{std::string(body, size)});
    }
}

void pending_call_table::fail(std::uint64_t id) {
    call_promise promise;
    if (take(id, promise)) {
        promise.set_value(req_result{});
    }
}

bool pending_call_table::drop(std::uint64_t id) {
    call_promise promise;  // broken when it goes out of scope
    return take(id, promise);
}

void pending_call_table::drop_all() {
    std::unordered_map<std::uint64_t, call_promise> dropped;  // broken after the lock
    std::lock_guard<std::mutex> lock(pending_mutex);
    dropped.swap(pending_calls);
}

void pending_call_table::close() {
    std::unordered_map<std::uint64_t, call_promise> dropped;  // broken after the lock
    std::lock_guard<std::mutex> lock(pending_mutex);
    dropped.swap(pending_calls);
    closed = true;
}

void pending_call_table::keep_pending(std::vector<outgoing_frame>& frames) const {
    std::lock_guard<std::mutex> lock(pending_mutex);
    frames.erase(std::remove_if(frames.begin(), frames.end(),
                                [this](const outgoing_frame& f) {
                                    return !f.is_heartbeat() && pending_calls.count(f.call_id) == 0;
                                }),
                 frames.end());
}

std::size_t pending_call_table::size() const {
    std::lock_guard<std::mutex> lock(pending_mutex);
    return pending_calls.size();
}

}  // namespace kvz::rpc
