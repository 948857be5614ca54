#include "rpc/pending_call_table.h"

#include <algorithm>
#include <string>
#include <utility>

#include "rpc/call_failure.h"

namespace kvz::rpc {

namespace {

// Every dropped call reports this one instance of link_down_error (a std::future_error, broken
// promise); the caller's thread adds the link's reason to what it throws (see rpc_client).
// Exception objects are reference-counted inside the C++ runtime, where ThreadSanitizer cannot see
// the synchronisation; an instance that is never freed cannot be freed on the I/O thread while a
// caller still reads it, and no dropped call allocates an exception of its own.
const std::exception_ptr& broken_promise_error() {
    static const std::exception_ptr error = std::make_exception_ptr(link_down_error());
    return error;
}

void break_promise(std::promise<req_result>& promise) {
    promise.set_exception(broken_promise_error());
}

}  // namespace

pending_call_table::opened_call pending_call_table::open(bool relays) {
    call_promise promise;
    opened_call call;
    call.future = promise.get_future();
    std::unique_lock<std::mutex> lock(pending_mutex);
    if (closed) {
        lock.unlock();
        break_promise(promise);
        return call;
    }
    call.id = ++last_call_id;
    pending_calls.emplace(call.id, pending_call{std::move(promise), relays});
    return call;
}

bool pending_call_table::claim(std::uint64_t id, call_promise& out, bool& relays) {
    return take(id, out, &relays);
}

bool pending_call_table::take(std::uint64_t id, call_promise& out, bool* relays) {
    std::lock_guard<std::mutex> lock(pending_mutex);
    auto it = pending_calls.find(id);
    if (it == pending_calls.end()) {
        return false;
    }
    out = std::move(it->second.promise);
    if (relays != nullptr) {
        *relays = it->second.relays;
    }
    pending_calls.erase(it);
    return true;
}

void pending_call_table::deliver(std::uint64_t id, std::string&& body) {
    call_promise promise;
    if (take(id, promise)) {
        promise.set_value(req_result{std::move(body)});
    }
}

bool pending_call_table::fail(std::uint64_t id) {
    call_promise promise;
    if (!take(id, promise)) {
        return false;
    }
    promise.set_value(req_result{});
    return true;
}

bool pending_call_table::drop(std::uint64_t id) {
    call_promise promise;
    if (!take(id, promise)) {
        return false;
    }
    break_promise(promise);
    return true;
}

std::size_t pending_call_table::drop_all() {
    return break_all(false);
}

void pending_call_table::close() {
    break_all(true);
}

std::size_t pending_call_table::break_all(bool close_table) {
    std::unordered_map<std::uint64_t, pending_call> dropped;
    {
        std::lock_guard<std::mutex> lock(pending_mutex);
        dropped.swap(pending_calls);
        closed = closed || close_table;
    }
    for (auto& entry : dropped) {
        break_promise(entry.second.promise);
    }
    return dropped.size();
}

void pending_call_table::keep_pending(std::vector<outgoing_frame>& frames) const {
    std::lock_guard<std::mutex> lock(pending_mutex);
    frames.erase(std::remove_if(frames.begin(), frames.end(),
                                [this](const outgoing_frame& f) {
                                    // Looks in the map directly, as is_pending would lock the
                                    // mutex already held here. With only call 7 pending, frames 5,
                                    // 0, 7 become 0, 7.
                                    return !f.is_heartbeat() && pending_calls.count(f.call_id) == 0;
                                }),
                 frames.end());
}

bool pending_call_table::is_pending(std::uint64_t id) const {
    std::lock_guard<std::mutex> lock(pending_mutex);
    return pending_calls.count(id) != 0;
}

std::size_t pending_call_table::size() const {
    std::lock_guard<std::mutex> lock(pending_mutex);
    return pending_calls.size();
}

}  // namespace kvz::rpc
