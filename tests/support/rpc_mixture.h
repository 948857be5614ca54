#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

namespace kvz::test_support {

// A mixture of calls over one rpc_client against a blocking_echo_server that closes its
// connections now and then: `threads` callers make small calls in a loop, and every
// `long_call_every`-th call of each is a long one of 1 to 9 MiB. Every argument is distinct (it
// names its thread and call, and a long one repeats that name to its length), so that an answer
// meant for another call, or spliced from two, differs from the call's own argument. The client
// reconnects on its own (set_auto_reconnect), and each caller goes on through every close.
//
// Outcomes of the calls: answered with their own argument; failed because the link went down
// ("broken promise", or an answer cut off by the link's end, which the client gives as an empty
// body); timed out; or wrong: any other answer or error. The server counts the frames that were
// not whole and valid. A run passes when no call was wrong, no frame broken, some calls were
// answered, and once the mixture stops, the client is up again and answers a call.
//
// Threads: run() on the caller's thread, which starts the callers and the closer and joins them.
// Ownership: the run owns its server and client. Throws: run() std::system_error when the server
// cannot listen or a thread cannot start.
struct rpc_mixture_options {
    std::size_t threads = 16;
    std::size_t long_call_every = 40;
    std::chrono::milliseconds duration{5000};
    // The server closes every connection after a pause drawn between these two.
    std::chrono::milliseconds shortest_pause_between_closes{300};
    std::chrono::milliseconds longest_pause_between_closes{1500};
    // How long the client may take to heal after the last close.
    std::chrono::milliseconds heal_within{30000};
};

struct rpc_mixture_outcomes {
    std::size_t answered = 0;
    std::size_t long_answered = 0;
    std::size_t link_down = 0;  // "broken promise"
    std::size_t cut_off = 0;    // the link ended inside the answer
    std::size_t timed_out = 0;
    std::size_t wrong = 0;
    std::string first_wrong;  // what the first wrong outcome was
    std::size_t broken_frames = 0;
    std::size_t frames_received = 0;
    std::size_t connections = 0;
    std::size_t closes = 0;
    bool healed = false;
    double seconds = 0;

    bool passed() const;
    void print(std::ostream& out) const;
};

rpc_mixture_outcomes run_rpc_mixture(const rpc_mixture_options& options);

}  // namespace kvz::test_support
