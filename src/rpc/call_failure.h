#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace kvz::rpc {

// What a failed call of rpc_client::invoke means. Every failure the link reports is an exception
// class of its own, derived from the standard type that callers have always caught (with the same
// what() text) and from call_error, which carries the kind:
//   timeout        timeout_error      std::out_of_range "timeout or deferred": no answer in time
//   link_down      link_down_error    std::future_error (broken promise): the link went down, or
//                                     the client was shut down, while the call waited or before it
//                                     started; reason() says what the link last failed with
//   too_large      too_large_error    std::length_error: the call is longer than the link carries;
//                                     it was not sent
//   service_error  service_error      std::logic_error: the service's error text (a result code
//                                     other than 0), or an empty text when the answer's body could
//                                     not be read
//   undecodable    undecodable_error  std::invalid_argument "unpack failed: Args not match!": an
//                                     answer that does not decode
//   no_client      (the owner's)      there was no client to call (its owner has none: stopped)
//   other          anything else: std::bad_alloc, what the packer throws, a standard exception
//                  that is none of the above (a std::logic_error thrown elsewhere included), a
//                  non-standard type
// The failure classes are plain values, thrown on the caller's thread and copied freely
// (link_down_error's reason is shared and never changed); what(), kind() and reason() throw
// nothing, the constructors std::bad_alloc. meaning_of and classify_call_failure: any thread.
enum class call_failure {
    timeout,
    link_down,
    too_large,
    service_error,
    undecodable,
    no_client,
    other
};

// The kind a failure carries. Mixed into each failure class beside its standard base; catch the
// standard type, or call_error to read the kind. Throws nothing.
class call_error {
  public:
    virtual call_failure kind() const noexcept = 0;

  protected:
    call_error() = default;
    call_error(const call_error&) = default;
    call_error& operator=(const call_error&) = default;
    ~call_error() = default;
};

class timeout_error : public std::out_of_range, public call_error {
  public:
    timeout_error() : std::out_of_range("timeout or deferred") {}
    call_failure kind() const noexcept override { return call_failure::timeout; }
};

// what() is the standard broken-promise text; the link's own reason is apart from it, so that
// callers who print what() see what they always saw. Copying shares the reason (no allocation).
class link_down_error : public std::future_error, public call_error {
  public:
    explicit link_down_error(std::shared_ptr<const std::string> reason = nullptr)
        : std::future_error(std::future_errc::broken_promise), m_reason(std::move(reason)) {}
    call_failure kind() const noexcept override { return call_failure::link_down; }
    // Why the link is down ("Connection refused", "read failed: End of file", ...); empty when
    // the link never said.
    const std::string& reason() const noexcept;

  private:
    std::shared_ptr<const std::string> m_reason;
};

class too_large_error : public std::length_error, public call_error {
  public:
    explicit too_large_error(const std::string& text) : std::length_error(text) {}
    call_failure kind() const noexcept override { return call_failure::too_large; }
};

class service_error : public std::logic_error, public call_error {
  public:
    explicit service_error(const std::string& text) : std::logic_error(text) {}
    call_failure kind() const noexcept override { return call_failure::service_error; }
};

class undecodable_error : public std::invalid_argument, public call_error {
  public:
    explicit undecodable_error(const std::string& text) : std::invalid_argument(text) {}
    call_failure kind() const noexcept override { return call_failure::undecodable; }
};

// The kind of `failure` (an exception that left a call); `other` for a null pointer. Any thread;
// reads nothing of the exception but its kind.
call_failure classify_call_failure(const std::exception_ptr& failure) noexcept;

// The outcomes of a call as the metrics count them: answered, or the label of its failure.
inline constexpr std::array<const char*, 6> call_outcome_labels = {
    "answered", "service_error", "timeout", "link_down", "too_large", "other"};

// What a kind of failure means to everyone who answers for a failed call: the one table from the
// kind to the HTTP status, the metrics' outcome and what the health makes of it.
struct call_failure_meaning {
    int http_status;        // 502, 503, 504, 413
    bool unavailable;       // the service cannot be reached now: worth a retry once it can
    std::size_t outcome;    // index into call_outcome_labels
    bool service_answered;  // the service answered (its latency counts)
    bool service_silent;    // the service gave no answer in time (it may have stopped)
};

const call_failure_meaning& meaning_of(call_failure kind) noexcept;

}  // namespace kvz::rpc
