#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "rpc/call_failure.h"
#include "rpc/caller_census.h"
#include "rpc/frame_codec.h"
#include "rpc/link_observer.h"
#include "rpc/link_stats.h"
#include "rpc/link_times.h"
#include "rpc/req_result.h"

namespace kvz::rpc {

class rpc_link;

// The client side of the RPC link to the SMA micro service: one persistent TCP connection with its
// own I/O thread, a bounded connect wait, automatic reconnection (at most one attempt per 1000 ms,
// each given up after 2 s without an answer), a heartbeat, dead-peer detection (a peer that
// vanished without a word takes the link down within 10 to 15 s; see rpc_link.h), and calls with a
// timeout.
//
// Threads: the owner constructs it and calls set_auto_reconnect, start_heartbeat and connect_to;
// any number of threads may call invoke and invoke_async at once, also while or after another
// thread calls shutdown(). Socket and timer work runs on the client's own I/O thread, except that
// on a quiet link a caller writes its own frame and the caller that waits alone reads its own
// answer, with non-blocking system calls on the descriptor (see rpc_link.h).
// Ownership: held by its owner in a std::shared_ptr; shutdown() and the destructor must not run on
// the I/O thread (they join it), which no user code ever does.
// Throws:
//   rpc_client()      std::system_error when the I/O thread cannot be started
//   connect_to        std::system_error when the host is not numeric IPv4 or IPv6 text
//   invoke            the failures of rpc/call_failure.h, each a class of its own derived from the
//                     standard type named here:
//                     timeout_error, std::out_of_range "timeout or deferred", when no answer came
//                     in time;
//                     link_down_error, std::future_error "broken promise", when the link went
//                     down, or the client was shut down, while the call waited (or before it
//                     started), with the link's last failure as its reason();
//                     service_error, std::logic_error (server's text, or empty when the body
//                     could not be read);
//                     undecodable_error, std::invalid_argument "unpack failed: Args not match!";
//                     too_large_error, std::length_error, when the encoded body is longer than
//                     the link carries
//                     (max_body_length, 10,485,759 bytes; the array and string headers count),
//                     and what the MessagePack packer throws, both before the call takes an id:
//                     such a call fails alone, the link and other callers' calls go on
class rpc_client {
  public:
    rpc_client();
    ~rpc_client();  // runs shutdown()
    rpc_client(const rpc_client&) = delete;
    rpc_client& operator=(const rpc_client&) = delete;

    // Reconnect after every link failure, and retry failed connects. Call before connect_to.
    void set_auto_reconnect();

    // While the link is up, send a heartbeat frame every `seconds` seconds (0 sends none).
    void start_heartbeat(std::uint64_t seconds);

    // Stores the server address unless one is stored already (later calls keep the first), starts
    // connecting and waits at most `wait_seconds` for the link. Returns whether the link is up.
    bool connect_to(const std::string& host, std::uint16_t port,
                    unsigned wait_seconds = connect_wait_seconds);

    // Takes the link down for good: pending calls fail with "broken promise", the I/O thread is
    // joined, and every later call fails at once the same way. Idempotent; the object stays usable
    // (as a closed client) until its last reference goes.
    void shutdown();

    bool is_connected() const;

    // Tells `observer` of the link's life (see link_observer: it is called on the I/O thread).
    // Call before connect_to, on the owner's thread, before other threads use the client.
    void set_link_observer(std::shared_ptr<link_observer> observer);

    // Adds the link's counts to `counters` instead of counts of its own, so that an owner who
    // replaces its client keeps counting on. Same rule as set_link_observer: before connect_to.
    void share_counters(std::shared_ptr<link_counters> counters);

    // The link's state and counts now; any thread, cheap (no socket work).
    link_stats stats() const;

    // Calls `name` with `args` and waits at most TIMEOUT_MS milliseconds for the decoded result.
    // A call that times out leaves nothing behind: its entry is removed and its frame withdrawn
    // unless it is already being written; a late response is then dropped.
    template <std::size_t TIMEOUT_MS, typename R, typename... Args>
    R invoke(const std::string& name, Args&&... args) {
        started_call call = start_call(name, encode_arguments(args...), true);
        std::future_status status;
        try {
            status = wait_for_result(call, std::chrono::milliseconds(TIMEOUT_MS));
        } catch (...) {
            abandon_call(call.id);
            throw;
        }
        call.caller.release();
        if (status != std::future_status::ready) {
            abandon_call(call.id);
            throw timeout_error();
        }
        return decode_consuming<R>(take_result(call.future));
    }

    // Sends the call and returns the future of its raw result; the caller decodes it.
    template <typename... Args>
    std::future<req_result> invoke_async(const std::string& name, Args&&... args) {
        return start_call(name, encode_arguments(args...), false).future;
    }

    // A call sent without waiting for it: its id, to give it up by, and the future of its raw
    // result. The id is 0 when the call was refused before it took one (its future is broken).
    struct sent_call {
        std::uint64_t id = 0;
        std::future<req_result> future;
    };

    // invoke_async that can be given up: the caller bounds the wait itself and calls abandon when
    // it stops waiting, so that nothing is left behind in the link.
    template <typename... Args>
    sent_call send_call(const std::string& name, Args&&... args) {
        started_call call = start_call(name, encode_arguments(args...), false);
        return {call.id, std::move(call.future)};
    }

    // Forgets a call of send_call: its entry is removed and its frame withdrawn unless it is
    // already being written; a late response is then dropped. Any thread, also after shutdown.
    void abandon(std::uint64_t id) noexcept { abandon_call(id); }

  private:
    friend struct rpc_client_probe;  // tests: fault injection and table sizes

    struct started_call {
        caller_census::ticket caller;  // counted in the link until the call is waited for
        std::uint64_t id = 0;
        std::future<req_result> future;
    };

    // `awaited`: the caller waits with wait_for_result (see rpc_link::start_call).
    started_call start_call(const std::string& name, msgpack::sbuffer body, bool awaited);

    // Waits up to `timeout` for the result of `call`. A caller alone in the link reads its answer
    // off the socket itself; when and how long callers poll is poll_policy's (rpc/poll_policy.h).
    std::future_status wait_for_result(started_call& call, std::chrono::milliseconds timeout);
    void abandon_call(std::uint64_t id) noexcept;
    // The result of a ready future; a link that went down is thrown as link_down_error with the
    // link's last failure as its reason.
    req_result take_result(std::future<req_result>& future);

    std::unique_ptr<rpc_link> link;
    // Set before the link is shut down, so that the calls it fails name that reason.
    std::atomic<bool> shutting_down{false};
};

}  // namespace kvz::rpc
