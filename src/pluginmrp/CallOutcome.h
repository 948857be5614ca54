#pragma once

#include <cstddef>
#include <exception>

namespace kvz {

// How one forwarded call ended, as the metrics count it.
enum class CallOutcome {
    answered,      // the service's result came back
    serviceError,  // the service answered with an error, or with nothing usable
    timeout,       // no answer in time
    linkDown,      // no client, or the link went down while the call waited
    tooLarge,      // the argument is longer than the link carries
    other,         // anything else (memory ran out, ...)
};

constexpr std::size_t kCallOutcomeCount = 6;

// The label of the outcome in the metrics: "answered", "service_error", "timeout", "link_down",
// "too_large", "other".
const char* callOutcomeLabel(CallOutcome outcome);

// The outcome of a call that threw `failure`: what rpc::classify_call_failure makes of the RPC
// client's exception, with an answer that does not decode counted as a service error (the service
// answered, with nothing usable), and "rpc client is null" (no client to call: the plugin is
// stopped) as link down.
CallOutcome failedCallOutcome(const std::exception_ptr& failure) noexcept;

// Whether the call's duration says how fast the service answered (its latency is recorded).
inline bool hasServiceLatency(CallOutcome outcome) {
    return outcome == CallOutcome::answered || outcome == CallOutcome::serviceError;
}

}  // namespace kvz
