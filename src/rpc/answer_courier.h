#pragma once

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "rpc/req_result.h"

namespace kvz::rpc {

// A call whose answer has been read: its promise, taken out of the pending table, and its result.
struct settled_call {
    std::uint64_t id = 0;
    std::promise<req_result> promise;
    req_result result;
};

// A thread of its own that fulfils promises handed over by the link's reader. When one read brings
// the answers of many waiting callers, waking each caller costs the reading thread a system call;
// handing all but the first answer over here lets the reader go back to the socket while this
// thread wakes the callers. It never touches the socket.
//
// Threads: hand_over runs on whichever thread holds the link's read token (the I/O thread, or the
// caller reading its own answer; see frame_reader.h), one at a time; stop on the link's owner
// after the I/O thread has ended. Ownership: owned by the link. Throws: the constructor
// std::system_error when the thread cannot start; hand_over std::bad_alloc (the calls are then left
// with the caller of hand_over).
class answer_courier {
  public:
    answer_courier();
    ~answer_courier();
    answer_courier(const answer_courier&) = delete;
    answer_courier& operator=(const answer_courier&) = delete;

    // Takes every call of `calls` (which is left empty) for fulfilment.
    void hand_over(std::vector<settled_call>& calls);

    // Fulfils what is still queued and joins the thread. Idempotent.
    void stop();

  private:
    void run();

    std::mutex mutex;
    std::condition_variable wake;
    std::vector<settled_call> queued;  // guarded by mutex
    bool stopping = false;             // guarded by mutex
    bool idle = false;                 // guarded by mutex: the thread waits for work
    std::thread thread;
};

}  // namespace kvz::rpc
