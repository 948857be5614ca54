// The host's worker pool: tasks that wait past the time by which a worker must take them, and
// waiting for the pool to become idle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/http/WorkQueue.h"

namespace {

using namespace std::chrono_literals;
using kvz::host::WorkQueue;
using Clock = WorkQueue::Clock;

// A task that holds its worker until the test lets it go.
class Hold {
  public:
    WorkQueue::Task task() {
        return [this] {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_held = true;
            m_changed.notify_all();
            m_changed.wait_for(lock, 20s, [this] { return m_released; });
        };
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [this] { return m_held; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_released = false;
};

// Catches a task run after its time to be taken has passed, expired tasks that keep their places
// (and bytes) so that fresh ones are refused, and a waitIdle that returns while a task runs or
// does not return once the pool is idle.
TEST(WorkQueue, DropsTasksPastTheirTimeAndTellsWhenIdle) {
    WorkQueue queue(1, 2, 100);
    Hold hold;
    ASSERT_TRUE(queue.post(hold.task()));
    ASSERT_TRUE(hold.waitHeld());
    std::atomic<int> ran{0};
    const auto count = [&ran] { ++ran; };
    ASSERT_TRUE(queue.post(count, 60, Clock::now() + 50ms));
    ASSERT_TRUE(queue.post(count, 40, Clock::now() + 50ms));
    EXPECT_FALSE(queue.post(count, 0, Clock::now() + 10s));  // the queue is full
    std::this_thread::sleep_for(100ms);
    // Both have expired: their places and bytes are free again.
    EXPECT_TRUE(queue.post(count, 100, Clock::now() + 10s));
    EXPECT_FALSE(queue.waitIdle(Clock::now() + 100ms));
    hold.release();
    EXPECT_TRUE(queue.waitIdle(Clock::now() + 10s));
    EXPECT_EQ(1, ran.load());
}

}  // namespace

namespace {

// Catches a pool called stalled while a worker is free or tasks end, and one whose every worker
// is held past the bound that is still called progressing (the watchdog would go on pinging).
TEST(WorkQueue, ProgressingUnlessEveryWorkerIsHeldPastTheBound) {
    WorkQueue queue(1, 4);
    const auto t0 = Clock::now();
    EXPECT_TRUE(queue.progressing(t0, 1s));  // a worker is free
    Hold hold;
    ASSERT_TRUE(queue.post(hold.task()));
    ASSERT_TRUE(hold.waitHeld());
    // Every worker taken: progressing until the bound after the last look that found progress.
    EXPECT_TRUE(queue.progressing(t0 + 500ms, 1s));
    EXPECT_FALSE(queue.progressing(t0 + 1s, 1s));
    EXPECT_FALSE(queue.progressing(t0 + 10s, 1s));
    hold.release();
    ASSERT_TRUE(queue.waitIdle(Clock::now() + 10s));
    EXPECT_TRUE(queue.progressing(t0 + 11s, 1s));
}

}  // namespace
