#include "rpc/answer_relay.h"

#include <iterator>
#include <utility>

namespace kvz::rpc {

void answer_relay::hand_over(std::vector<settled_call>& calls) {
    std::lock_guard<std::mutex> lock(mutex);
    if (queued.empty()) {
        queued.swap(calls);
        calls.swap(spare);  // the reader keeps storage for its next read
    } else {
        queued.insert(queued.end(), std::make_move_iterator(calls.begin()),
                      std::make_move_iterator(calls.end()));
        calls.clear();
    }
    waiting.store(true, std::memory_order_release);
}

// The calls are taken under the mutex and fulfilled after it, so that a caller woken here never
// contends with the next hand-over; the vector's storage goes back as the spare.
void answer_relay::pass_on() noexcept {
    if (!holds_answers()) {
        return;
    }
    std::vector<settled_call> batch;
    {
        std::lock_guard<std::mutex> lock(mutex);
        batch.swap(queued);
        waiting.store(false, std::memory_order_relaxed);
    }
    for (settled_call& call : batch) {
        call.promise.set_value(std::move(call.result));
    }
    batch.clear();
    std::lock_guard<std::mutex> lock(mutex);
    if (spare.capacity() < batch.capacity()) {
        spare.swap(batch);
    }
}

}  // namespace kvz::rpc
