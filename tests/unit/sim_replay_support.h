#pragma once

#include <chrono>

#include "sim/OperationError.h"
#include "sim/ReplayService.h"

namespace kvz::test_support {

// What the simulator's replay tests share: a clock that only moves when the test says so, and the
// number of an error code as the service answers it.
class ManualClock {
  public:
    sim::ReplayService::Clock clock() {
        return [this] { return m_now; };
    }
    void advance(std::chrono::milliseconds by) { m_now += by; }

  private:
    sim::ReplayService::TimePoint m_now{};
};

constexpr int code(sim::ErrorCode c) {
    return static_cast<int>(c);
}

}  // namespace kvz::test_support
