#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "rpc/rpc_client.h"
#include "rpc/rpc_link.h"

namespace kvz::rpc {

// Test access to a client's insides: the sizes of its pending-call table and send queue, and
// faults injected into its I/O-thread handlers (faults that no real peer can cause, such as
// std::bad_alloc). Set the fault hook before connect_to; it then runs on the client's I/O thread.
struct rpc_client_probe {
    static std::size_t pending_calls(const rpc_client& client) {
        return client.link->pending_count();
    }
    static std::size_t queued_frames(const rpc_client& client) {
        return client.link->queued_count();
    }
    // Readable-waits of the I/O thread that are armed or have fired and not yet run.
    static int outstanding_readable_waits(const rpc_client& client) {
        return client.link->reader.outstanding_waits();
    }
    // Whether some thread holds the send queue's write token (a write is going on).
    static bool writer_busy(const rpc_client& client) { return client.link->core.queue.writing(); }
    // The call of the caller that reads its own answer off the socket (0: no caller reads).
    static std::uint64_t caller_reading_for(const rpc_client& client) {
        return client.link->reader.caller_reading_for();
    }
    // Whether answers that a read left for a caller to pass on are still waiting for it.
    static bool answers_left_to_pass_on(const rpc_client& client) {
        return client.link->core.relay.holds_answers();
    }
    static void set_fault_hook(rpc_client& client, std::function<void(fault_site)> hook) {
        client.link->core.fault_hook = std::move(hook);
    }
};

}  // namespace kvz::rpc
