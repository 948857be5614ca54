#pragma once

#include <gtest/gtest.h>

#include <chrono>

namespace kvz::test_support {

// A fixture that fails any test running longer than its bound, so that a hang shows up as a
// failure with a name rather than as a CI time-out. Tests with timers and reconnections derive from
// it.
class bounded_test : public ::testing::Test {
  protected:
    explicit bounded_test(std::chrono::seconds limit = std::chrono::seconds(30)) : bound(limit) {}

    void TearDown() override {
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, bound) << "the test ran longer than its bound";
    }

    // Time since the test started.
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
    }

  private:
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::chrono::seconds bound;
};

}  // namespace kvz::test_support
