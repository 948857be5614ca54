#pragma once

#include <atomic>
#include <cstddef>

#include "sim/SimUsage.h"

namespace kvz::sim {

// The running totals behind SimUsage, the input allowance that connections share, and the return
// of memory to the system after a connection held much of it. Owned by the server; its sessions add
// and take away their share from the I/O threads, any thread may read a snapshot. Lock-free; throws
// nothing.
class UsageGauges {
  public:
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> inputBytes{0};
    std::atomic<std::size_t> answerBytes{0};

    SimUsage snapshot() const {
        return SimUsage{connections.load(), inputBytes.load(), answerBytes.load()};
    }

    // Takes `bytes` of the input allowance that all connections share (limits::sharedInputBytes);
    // false, taking nothing, when not that much is left.
    bool takeInputShare(std::size_t bytes) noexcept;
    void returnInputShare(std::size_t bytes) noexcept { m_sharedInput -= bytes; }

    // A connection holds `bytes` (its input or its unwritten answers) at this moment.
    void noteHeld(std::size_t bytes) noexcept;
    // Called after a connection gave something up: when memory is owed back and all connections
    // together hold little, gives the allocator's free memory back to the system, once.
    void giveBackIfLow() noexcept;

  private:
    std::atomic<std::size_t> m_sharedInput{0};
    std::atomic<bool> m_giveBackOwed{false};
};

}  // namespace kvz::sim
