#pragma once

#include <atomic>
#include <cstddef>

#include "sim/SimUsage.h"

namespace kvz::sim {

// The running totals behind SimUsage. Owned by the server; its sessions add and take away their
// share from the I/O threads, any thread may read a snapshot. Lock-free; throws nothing.
class UsageGauges {
  public:
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> inputBytes{0};
    std::atomic<std::size_t> answerBytes{0};

    SimUsage snapshot() const {
        return SimUsage{connections.load(), inputBytes.load(), answerBytes.load()};
    }
};

}  // namespace kvz::sim
