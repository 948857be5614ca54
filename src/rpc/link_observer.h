#pragma once

#include <cstddef>
#include <string>

namespace kvz::rpc {

// What the owner of a client hears of its link's life: the link came up, it went down (why, and
// how many calls failed with it), a connect attempt failed, and the client was shut down. The
// client itself knows nothing of logs or of what its owner makes of these.
//
// Threads: every function runs on the client's I/O thread, one at a time, in the order of the
// events. Each holds up every call of the client while it runs, so it must be quick (log a line,
// count, or hand off) and must not call back into the client. Ownership: the client holds the
// observer (std::shared_ptr, see rpc_client::set_link_observer) until it is destroyed. Throws:
// nothing should leave these functions; the client catches and drops whatever does.
class link_observer {
  public:
    link_observer() = default;
    link_observer(const link_observer&) = delete;
    link_observer& operator=(const link_observer&) = delete;
    virtual ~link_observer() = default;

    // The link is up. `awaited`: a connect_to caller was still waiting for it, and returns true.
    virtual void on_link_up(bool awaited) = 0;

    // An up link went down. `reason` says why (the socket's error text, or what was wrong with a
    // received frame); `failed_calls` calls were pending and failed with it.
    virtual void on_link_down(const std::string& reason, std::size_t failed_calls) = 0;

    // A connect attempt failed (refused, unreachable, no answer, ...); `reason` says how.
    virtual void on_attempt_failed(const std::string& reason) = 0;

    // The client was shut down: no event follows.
    virtual void on_closed() {}
};

}  // namespace kvz::rpc
