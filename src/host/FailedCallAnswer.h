#pragma once

#include <chrono>
#include <exception>
#include <string>

namespace kvz::host {

// What the host answers for a route whose handler threw, by what the failure means
// (rpc::classify_call_failure); the body is makeJsonDefault(-1, message), where <text> is the
// exception's what() (displayText() for POCO's, "unknown exception" for a non-standard type):
//   link down (std::future_error)   503, Retry-After: 1,
//                                   "sma micro service unavailable: link down (<text>)"
//   timeout (std::out_of_range)     504, <text> ("timeout or deferred")
//   too large (std::length_error)   413, <text> (a call too long for the RPC link)
//   service error, undecodable
//   answer, anything else           502, <text>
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
