#include "rpc/send_queue.h"

#include <algorithm>
#include <utility>

namespace kvz::rpc {

send_queue::pushed send_queue::push(outgoing_frame&& frame) {
    std::lock_guard<std::mutex> lock(send_mutex);
    if (closed) {
        return {push_result::refused, epoch};
    }
    frames.push_back(std::move(frame));
    if (busy) {
        return {push_result::queued, epoch};
    }
    return {push_result::queued_start_writer, grant_token(false)};
}

// A caller's grant (not used yet) notes its time, for reclaim_unused; the I/O thread's counts as
// used, as the I/O thread takes with it before anything else runs there.
std::uint64_t send_queue::grant_token(bool used) {
    busy = true;
    token_used = used;
    if (!used) {
        granted_at = std::chrono::steady_clock::now();
    }
    return ++epoch;
}

std::uint64_t send_queue::reclaim_unused(std::chrono::steady_clock::time_point granted_before) {
    std::lock_guard<std::mutex> lock(send_mutex);
    if (!busy || token_used || granted_at > granted_before) {
        return 0;
    }
    return grant_token(true);
}

bool send_queue::token_current(std::uint64_t token_epoch) const {
    std::lock_guard<std::mutex> lock(send_mutex);
    // Giving up a token on an empty queue leaves the epoch unchanged, so busy must be checked too.
    return token_epoch == epoch && busy;
}

send_queue::pushed send_queue::push_heartbeat() {
    std::lock_guard<std::mutex> lock(send_mutex);
    if (closed || heartbeat_waiting) {
        return {push_result::refused, epoch};
    }
    frames.emplace_back();
    heartbeat_waiting = true;
    if (busy) {
        return {push_result::queued, epoch};
    }
    return {push_result::queued_start_writer, grant_token(true)};
}

bool send_queue::withdraw(std::uint64_t call_id) {
    outgoing_frame removed;  // released after the lock
    std::lock_guard<std::mutex> lock(send_mutex);
    auto it = std::find_if(frames.begin(), frames.end(),
                           [call_id](const outgoing_frame& f) { return f.call_id == call_id; });
    if (it == frames.end()) {
        return false;
    }
    removed = std::move(*it);
    frames.erase(it);
    return true;
}

send_queue::take_result send_queue::take(std::uint64_t token_epoch,
                                         std::vector<outgoing_frame>& out, std::size_t max_frames,
                                         std::size_t max_bytes) {
    std::lock_guard<std::mutex> lock(send_mutex);
    if (token_epoch != epoch || !busy) {
        return take_result::stale;
    }
    token_used = true;
    if (frames.empty()) {
        busy = false;
        return take_result::empty;
    }
    std::size_t bytes = 0;
    while (!frames.empty() && out.size() < max_frames) {
        const std::size_t next = frames.front().body.size();
        if (!out.empty() && bytes + next > max_bytes) {
            break;
        }
        heartbeat_waiting = heartbeat_waiting && !frames.front().is_heartbeat();
        bytes += next;
        out.push_back(std::move(frames.front()));
        frames.pop_front();
    }
    return take_result::frames;
}

void send_queue::reset() {
    std::lock_guard<std::mutex> lock(send_mutex);
    frames.clear();
    busy = false;
    heartbeat_waiting = false;
    // Clearing busy is not enough, since the next push sets it again: token 5 is outdated by 6
    // here, and the next grant is 7.
    ++epoch;
}

void send_queue::close() {
    std::lock_guard<std::mutex> lock(send_mutex);
    frames.clear();
    busy = false;
    heartbeat_waiting = false;
    ++epoch;
    closed = true;
}

std::size_t send_queue::size() const {
    std::lock_guard<std::mutex> lock(send_mutex);
    return frames.size();
}

bool send_queue::writing() const {
    std::lock_guard<std::mutex> lock(send_mutex);
    return busy;
}

}  // namespace kvz::rpc
