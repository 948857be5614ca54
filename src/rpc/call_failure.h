#pragma once

#include <exception>

namespace kvz::rpc {

// What a failed call of rpc_client::invoke means, told apart by the exception it threw:
//   timeout        std::out_of_range "timeout or deferred": no answer in time
//   link_down      std::future_error "broken promise": the link went down (or the client was shut
//                  down) while the call waited, or before it started
//   too_large      std::length_error: the call is longer than the link carries; it was not sent
//   service_error  another std::logic_error: the service's error text (a result code other than
//                  0), or an empty text when the answer's body could not be read
//   undecodable    std::invalid_argument "unpack failed: Args not match!": an answer that does not
//                  decode
//   other          anything else (std::bad_alloc, what the packer throws, a non-standard type)
// Every kind but `other` derives from std::logic_error, so the kinds are told apart before it.
enum class call_failure { timeout, link_down, too_large, service_error, undecodable, other };

// The kind of `failure` (an exception that left invoke); `other` for a null pointer. Any thread;
// reads nothing of the exception but its type.
call_failure classify_call_failure(const std::exception_ptr& failure) noexcept;

}  // namespace kvz::rpc
