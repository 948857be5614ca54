/*
 * Sorts the exception of a failed call into a fixed set of outcomes and gives each a label. A
 * missing client is recognised here by its exception type; the rest goes through the RPC layer's
 * classifier and is mapped.
 */
#include "pluginmrp/CallOutcome.h"

#include <array>

#include "pluginmrp/RpcClientNullError.h"
#include "rpc/call_failure.h"

namespace kvz {
namespace {

// Rethrowing is how the type behind an exception_ptr is read. The pointer must not be null, which
// the caller checks first.
bool isNoClient(const std::exception_ptr& failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const RpcClientNullError&) {
        return true;
    } catch (...) {
        return false;
    }
}

CallOutcome outcomeOf(rpc::call_failure failure) noexcept {
    switch (failure) {
        case rpc::call_failure::timeout:
            return CallOutcome::timeout;
        case rpc::call_failure::link_down:
            return CallOutcome::linkDown;
        case rpc::call_failure::too_large:
            return CallOutcome::tooLarge;
        case rpc::call_failure::service_error:
        // A reply that cannot be decoded counts as the service's error.
        case rpc::call_failure::undecodable:
            return CallOutcome::serviceError;
        case rpc::call_failure::other:
            break;
    }
    return CallOutcome::other;
}

}  // namespace

const char* callOutcomeLabel(CallOutcome outcome) {
    // Indexed by the enum's value, so the order must follow CallOutcome's enumerators.
    static const std::array<const char*, kCallOutcomeCount> labels{
        "answered", "service_error", "timeout", "link_down", "too_large", "other"};
    return labels[static_cast<std::size_t>(outcome)];
}

CallOutcome failedCallOutcome(const std::exception_ptr& failure) noexcept {
    if (failure && isNoClient(failure)) {
        return CallOutcome::linkDown;
    }
    return outcomeOf(rpc::classify_call_failure(failure));
}

}  // namespace kvz
