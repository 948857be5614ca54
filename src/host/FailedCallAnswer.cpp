/*
 * Turns the exception a route handler threw into an HTTP status, a message and, for a link that is
 * down, a retry delay. The text comes from rethrowing the exception, the status from how the rpc
 * layer classifies it.
 */
#include "host/FailedCallAnswer.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPResponse.h>

#include "rpc/call_failure.h"

namespace kvz::host {
namespace {

using Poco::Net::HTTPResponse;
using rpc::call_failure;

std::string textOf(const std::exception_ptr& failure) {
    try {
        // A Poco::Exception is also a std::exception, so its handler must stay first or
        // displayText() would never be reached.
        std::rethrow_exception(failure);
    } catch (const Poco::Exception& e) {
        return e.displayText();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

FailedCallAnswer FailedCallAnswer::of(const std::exception_ptr& failure) {
    // Rethrowing a null exception_ptr is undefined, so null gets a fixed text here.
    const std::string text = failure ? textOf(failure) : "unknown exception";
    switch (rpc::classify_call_failure(failure)) {
        case call_failure::link_down:
            return {HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
                    "sma micro service unavailable: link down (" + text + ")",
                    std::chrono::seconds(1)};
        case call_failure::timeout:
            return {HTTPResponse::HTTP_GATEWAY_TIMEOUT, text};
        case call_failure::too_large:
            return {HTTPResponse::HTTP_REQUESTENTITYTOOLARGE, text};
        case call_failure::service_error:
        case call_failure::undecodable:
        case call_failure::other:
            break;
    }
    return {HTTPResponse::HTTP_BAD_GATEWAY, text};
}

}  // namespace kvz::host
