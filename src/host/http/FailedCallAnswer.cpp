#include "host/http/FailedCallAnswer.h"

#include <Poco/Exception.h>

#include "rpc/call_failure.h"

namespace kvz::host {
namespace {

std::string textOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Poco::Exception& e) {
        return e.displayText();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Why the service cannot be reached: the link's own reason, or the text of the failure when it
// is not the link's (a stopped plugin's "rpc client is null").
std::string unavailableText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const rpc::link_down_error& e) {
        return e.reason().empty() ? "sma micro service unavailable: link down"
                                  : "sma micro service unavailable: link down (" + e.reason() + ")";
    } catch (...) {
        return "sma micro service unavailable: link down (" + textOf(failure) + ")";
    }
}

}  // namespace

FailedCallAnswer FailedCallAnswer::of(const std::exception_ptr& failure) {
    if (!failure) {
        return {502, "unknown exception"};
    }
    const rpc::call_failure_meaning& meaning = rpc::meaning_of(rpc::classify_call_failure(failure));
    if (meaning.unavailable) {
        return {meaning.http_status, unavailableText(failure), std::chrono::seconds(1)};
    }
    return {meaning.http_status, textOf(failure)};
}

}  // namespace kvz::host
