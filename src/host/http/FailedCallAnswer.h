#pragma once

#include <chrono>
#include <exception>
#include <string>

namespace kvz::host {

// What the host answers for a route whose handler threw, by the kind of the failure
// (rpc::classify_call_failure) and what that kind means (rpc::meaning_of, the one table of
// status, metric outcome and health); the body is makeJsonDefault(-1, message), where <text> is
// the exception's what() (displayText() for POCO's, "unknown exception" for a non-standard type):
//   link down (rpc::link_down_error)   503, Retry-After: 1,
//                                      "sma micro service unavailable: link down (<reason>)",
//                                      the link's own reason ("Connection refused", ...)
//   no client (the plugin is stopped)  503, Retry-After: 1,
//                                      "sma micro service unavailable: link down (<text>)"
//   timeout (rpc::timeout_error)       504, <text> ("timeout or deferred")
//   too large (rpc::too_large_error)   413, <text> (a call too long for the RPC link)
//   service error, undecodable
//   answer, anything else              502, <text>
// A link that is down is worth retrying once it is back, which the client's reconnection does
// within about a second; the others are not made better by a retry.
//
// A plain value. of() runs on any thread and throws nothing but std::bad_alloc.
struct FailedCallAnswer {
    int status = 0;
    std::string message;
    std::chrono::seconds retryAfter{0};  // 0: no Retry-After field

    static FailedCallAnswer of(const std::exception_ptr& failure);
};

}  // namespace kvz::host
