#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <vector>

#include "rpc/rpc_client.h"

namespace kvz::bench {

// The CPU time of one rpc_client's own threads (its I/O thread and whatever else its constructor
// starts), told apart from every other thread of the process, the in-process servers' included:
// they are the threads that appeared while the client was constructed, which connects nothing, so
// that no server thread can start meanwhile. Their CPU clocks are read by thread id.
//
// Threads: made and read on one thread (a benchmark's thread 0), while no other thread of the
// process starts threads. Ownership: held beside the client it measures. Throws: make()
// what the rpc_client constructor throws.
class client_cpu {
  public:
    // A new client, not connected yet, and the meter of its threads.
    static client_cpu make(std::shared_ptr<rpc::rpc_client>& client);

    // The CPU time its threads have used so far (a thread that has ended counts as nothing).
    std::chrono::nanoseconds used() const;

    // The CPU time the calling thread has used so far.
    static std::chrono::nanoseconds of_this_thread();

  private:
    std::vector<pid_t> threads;
};

}  // namespace kvz::bench
