#include "sim/UsageGauges.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "sim/SimLimits.h"

namespace kvz::sim {

bool UsageGauges::takeInputShare(std::size_t bytes) noexcept {
    std::size_t taken = m_sharedInput.load();
    do {
        if (bytes > limits::sharedInputBytes - taken) {
            return false;
        }
    } while (!m_sharedInput.compare_exchange_weak(taken, taken + bytes));
    return true;
}

void UsageGauges::noteHeld(std::size_t bytes) noexcept {
    if (bytes >= limits::giveBackBytes) {
        m_giveBackOwed.store(true, std::memory_order_relaxed);
    }
}

// The allocator keeps memory that was freed for later use, so without this a flood of large
// frames or answers would leave the host's resident memory where the flood took it.
void UsageGauges::giveBackIfLow() noexcept {
    if (!m_giveBackOwed.load(std::memory_order_relaxed) ||
        inputBytes.load() + answerBytes.load() >= limits::giveBackBytes ||
        !m_giveBackOwed.exchange(false)) {
        return;
    }
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace kvz::sim
