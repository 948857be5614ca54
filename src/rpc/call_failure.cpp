#include "rpc/call_failure.h"

namespace kvz::rpc {
namespace {

const std::string no_reason;

// Indexed by call_failure, in its order.
constexpr call_failure_meaning meanings[] = {
    // status unavailable outcome answered silent
    {504, false, 2, false, true},   // timeout
    {503, true, 3, false, false},   // link_down
    {413, false, 4, false, false},  // too_large
    {502, false, 1, true, false},   // service_error
    {502, false, 1, true, false},   // undecodable: the service answered, with nothing usable
    {503, true, 3, false, false},   // no_client: stopped, so unavailable like a link that is down
    {502, false, 5, false, false},  // other
};
static_assert(std::size(meanings) == static_cast<std::size_t>(call_failure::other) + 1);

}  // namespace

const std::string& link_down_error::reason() const noexcept {
    return m_reason ? *m_reason : no_reason;
}

call_failure classify_call_failure(const std::exception_ptr& failure) noexcept {
    if (!failure) {
        return call_failure::other;
    }
    try {
        std::rethrow_exception(failure);
    } catch (const call_error& e) {
        return e.kind();
    } catch (...) {
        return call_failure::other;
    }
}

const call_failure_meaning& meaning_of(call_failure kind) noexcept {
    return meanings[static_cast<std::size_t>(kind)];
}

}  // namespace kvz::rpc
