// The host's pool of MQTT delivery threads, without a broker: a thread for each task in flight up
// to the bound, the bound of the bytes in flight, tasks that waited too long expired instead of
// run, and a drain that waits for what runs.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "host/mqtt/DeliveryPool.h"

namespace {

using namespace std::chrono_literals;
using kvz::host::DeliveryPool;

DeliveryPool::Limits limits(std::size_t threads, std::chrono::milliseconds maxWait = 10min,
                            std::size_t runningBytes = 1u << 30) {
    DeliveryPool::Limits chosen{};
    chosen.maxThreads = threads;
    chosen.keepThreads = 1;
    chosen.maxWait = maxWait;
    chosen.growAfter = 1ms;
    chosen.idleLinger = 10s;
    chosen.capacity = 1024;
    chosen.byteCapacity = 1u << 30;
    chosen.runningByteCapacity = runningBytes;
    return chosen;
}

// Tasks that hold their thread until let go, counting how many run at once and at most.
class Holds {
  public:
    DeliveryPool::Task task() {
        return [this](const DeliveryPool::Start& start) {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (start.expired) {
                ++m_expired;
                m_changed.notify_all();
                return;
            }
            ++m_running;
            ++m_started;
            m_most = std::max(m_most, m_running);
            m_changed.notify_all();
            m_changed.wait_for(lock, 30s, [this] { return m_letGo > 0; });
            --m_letGo;
            --m_running;
            ++m_ended;
            m_changed.notify_all();
        };
    }
    void letGo(std::size_t n) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_letGo += n;
        m_changed.notify_all();
    }
    // Waits at most 10 s until the predicate holds; whether it did.
    template <typename Predicate>
    bool waitUntil(Predicate done) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return done(*this); });
    }

    std::size_t m_running = 0;
    std::size_t m_started = 0;
    std::size_t m_ended = 0;
    std::size_t m_expired = 0;
    std::size_t m_most = 0;
    std::size_t m_letGo = 0;

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

// Catches a fixed handful of threads: 40 tasks that each wait for the others must all run at once.
TEST(DeliveryPool, RunsEveryTaskInFlightOnAThreadOfItsOwn) {
    Holds holds;
    DeliveryPool pool(limits(64));
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(pool.post(holds.task(), 100));
    }
    EXPECT_TRUE(holds.waitUntil([](const Holds& h) { return h.m_running == 40; }));
    holds.letGo(40);
    EXPECT_TRUE(holds.waitUntil([](const Holds& h) { return h.m_ended == 40; }));
    pool.stop();
}

// Catches tasks beyond the thread bound started anyway, or never started once a thread is free.
TEST(DeliveryPool, StartsNoMoreThanItsThreadsAtOnce) {
    Holds holds;
    DeliveryPool pool(limits(3));
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(pool.post(holds.task(), 1));
    }
    for (std::size_t started = 3; started <= 9; started += 3) {
        ASSERT_TRUE(holds.waitUntil([&](const Holds& h) { return h.m_started == started; }));
        holds.letGo(3);
    }
    EXPECT_TRUE(holds.waitUntil([](const Holds& h) { return h.m_ended == 9; }));
    EXPECT_EQ(3u, holds.m_most);
    pool.stop();
}

// Catches big tasks started together beyond the bytes they may hold in flight (four of a quarter
// each fit; a fifth waits), and a task bigger than the bound that never starts.
TEST(DeliveryPool, BoundsTheBytesInFlight) {
    Holds holds;
    DeliveryPool pool(limits(64, 10min, 100));
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(pool.post(holds.task(), 25));
    }
    ASSERT_TRUE(pool.post(holds.task(), 1000));
    for (std::size_t started = 4; started <= 8; started += 4) {
        ASSERT_TRUE(holds.waitUntil([&](const Holds& h) { return h.m_started == started; }));
        holds.letGo(4);
    }
    ASSERT_TRUE(holds.waitUntil([](const Holds& h) { return h.m_started == 9; }));
    holds.letGo(1);
    EXPECT_TRUE(holds.waitUntil([](const Holds& h) { return h.m_ended == 9; }));
    EXPECT_EQ(4u, holds.m_most);
    pool.stop();
}

// Catches a task that waited longer than it may being run late instead of expired, and one that
// did not wait too long being expired.
TEST(DeliveryPool, ExpiresTasksThatWaitedTooLong) {
    Holds holds;
    DeliveryPool pool(limits(1, 50ms));
    ASSERT_TRUE(pool.post(holds.task(), 1));
    ASSERT_TRUE(holds.waitUntil([](const Holds& h) { return h.m_started == 1; }));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(pool.post(holds.task(), 1));
    }
    // The five wait past their bound behind the one that runs.
    std::this_thread::sleep_for(200ms);
    holds.letGo(1);
    ASSERT_TRUE(holds.waitUntil([](const Holds& h) { return h.m_expired == 5; }));
    EXPECT_EQ(1u, holds.m_started);
    ASSERT_TRUE(pool.post(holds.task(), 1));
    EXPECT_TRUE(holds.waitUntil([](const Holds& h) { return h.m_started == 2; }));
    holds.letGo(1);
    pool.stop();
}

// Catches a drain that returns while a task still runs, or waits past its deadline for one that
// does not end.
TEST(DeliveryPool, DrainWaitsForRunningTasksUntilTheDeadline) {
    Holds holds;
    DeliveryPool pool(limits(4));
    EXPECT_TRUE(pool.drainUntil(DeliveryPool::Clock::now()));
    ASSERT_TRUE(pool.post(holds.task(), 1));
    ASSERT_TRUE(holds.waitUntil([](const Holds& h) { return h.m_started == 1; }));
    const auto before = DeliveryPool::Clock::now();
    EXPECT_FALSE(pool.drainUntil(before + 300ms));
    EXPECT_GE(DeliveryPool::Clock::now() - before, 300ms);
    EXPECT_EQ(1u, pool.busy());
    std::thread later([&] { holds.letGo(1); });
    EXPECT_TRUE(pool.drainUntil(DeliveryPool::Clock::now() + 10s));
    EXPECT_EQ(0u, pool.busy());
    later.join();
    pool.stop();
}

// Catches waiting tasks held beyond the count bound, and tasks taken after stop.
TEST(DeliveryPool, RefusesTasksBeyondItsBoundsAndAfterStop) {
    Holds holds;
    DeliveryPool::Limits chosen = limits(1);
    chosen.capacity = 2;
    chosen.byteCapacity = 10;
    DeliveryPool pool(chosen);
    ASSERT_TRUE(pool.post(holds.task(), 1));
    ASSERT_TRUE(holds.waitUntil([](const Holds& h) { return h.m_started == 1; }));
    EXPECT_FALSE(pool.post(holds.task(), 11));
    EXPECT_TRUE(pool.post(holds.task(), 5));
    EXPECT_TRUE(pool.post(holds.task(), 5));
    EXPECT_FALSE(pool.post(holds.task(), 0));
    holds.letGo(3);
    EXPECT_TRUE(holds.waitUntil([](const Holds& h) { return h.m_ended == 3; }));
    pool.stop();
    EXPECT_FALSE(pool.post(holds.task(), 1));
}

}  // namespace
