/*
 * Moving or releasing a ticket takes its caller off the count exactly once, since the pointer is
 * nulled along with it.
 */
#include "rpc/caller_census.h"

namespace kvz::rpc {

caller_census::ticket& caller_census::ticket::operator=(ticket&& other) noexcept {
    if (this != &other) {
        // Overwriting the pointer without this would leave the caller held so far counted for
        // good.
        release();
        census = other.census;
        other.census = nullptr;
    }
    return *this;
}

void caller_census::ticket::release() noexcept {
    if (census != nullptr) {
        census->callers.fetch_sub(1, std::memory_order_relaxed);
        census = nullptr;
    }
}

}  // namespace kvz::rpc
