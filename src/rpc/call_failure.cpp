/*
 * Rethrows the stored exception so that the catch clauses can sort it by type, the first match
 * deciding: a std::out_of_range becomes timeout and never reaches the std::logic_error clause.
 */
#include "rpc/call_failure.h"

#include <future>
#include <stdexcept>

namespace kvz::rpc {

// std::future_error, std::length_error, std::out_of_range and std::invalid_argument all derive
// from std::logic_error, which therefore comes last.
call_failure classify_call_failure(const std::exception_ptr& failure) noexcept {
    // Rethrowing a null exception_ptr is undefined behaviour, so null is answered before the try.
    if (!failure) {
        return call_failure::other;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const std::future_error&) {
        return call_failure::link_down;
    } catch (const std::out_of_range&) {
        return call_failure::timeout;
    } catch (const std::length_error&) {
        return call_failure::too_large;
    } catch (const std::invalid_argument&) {
        return call_failure::undecodable;
    } catch (const std::logic_error&) {
        return call_failure::service_error;
    } catch (...) {
        return call_failure::other;
    }
}

}  // namespace kvz::rpc
