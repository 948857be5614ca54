#include "rpc/answer_courier.h"

#include <pthread.h>

#include <iterator>

namespace kvz::rpc {

answer_courier::answer_courier() {
    thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "rpc_answers");  // shows in top -H and debuggers
        run();
    });
}

answer_courier::~answer_courier() {
    stop();
}

void answer_courier::hand_over(std::vector<settled_call>& calls) {
    bool wake_thread = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (queued.empty()) {
            queued.swap(calls);
        } else {
            queued.insert(queued.end(), std::make_move_iterator(calls.begin()),
                          std::make_move_iterator(calls.end()));
            calls.clear();
        }
        wake_thread = idle;  // a busy thread finds the calls when it looks again
    }
    if (wake_thread) {
        wake.notify_one();
    }
}

void answer_courier::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    if (thread.joinable()) {
        thread.join();
    }
}

// Fulfils the queued calls batch by batch; the vectors are swapped, so their storage is reused.
void answer_courier::run() {
    std::vector<settled_call> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            idle = true;
            wake.wait(lock, [this] { return stopping || !queued.empty(); });
            idle = false;
            if (queued.empty()) {
                return;  // stopping, and everything handed over is fulfilled
            }
            batch.swap(queued);
        }
        for (settled_call& call : batch) {
            call.promise.set_value(std::move(call.result));
        }
        batch.clear();
    }
}

}  // namespace kvz::rpc
