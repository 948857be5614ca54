#include "pluginmrp/CallOutcome.h"

#include <array>
#include <future>
#include <stdexcept>

#include "pluginmrp/RpcClientNullError.h"

namespace kvz {

const char* callOutcomeLabel(CallOutcome outcome) {
    static const std::array<const char*, kCallOutcomeCount> labels{
        "answered", "service_error", "timeout", "link_down", "too_large", "other"};
    return labels[static_cast<std::size_t>(outcome)];
}

// The order matters: std::future_error, std::length_error, std::out_of_range and
// std::invalid_argument all derive from std::logic_error.
CallOutcome failedCallOutcome(const std::exception_ptr& failure) noexcept {
    if (!failure) {
        return CallOutcome::other;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const RpcClientNullError&) {
        return CallOutcome::linkDown;
    } catch (const std::future_error&) {
        return CallOutcome::linkDown;
    } catch (const std::length_error&) {
        return CallOutcome::tooLarge;
    } catch (const std::out_of_range&) {
        return CallOutcome::timeout;
    } catch (const std::logic_error&) {
        return CallOutcome::serviceError;
    } catch (...) {
        return CallOutcome::other;
    }
}

}  // namespace kvz
