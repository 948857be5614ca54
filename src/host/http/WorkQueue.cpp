#include "host/http/WorkQueue.h"

#include "host/http/SpinPause.h"

namespace kvz::host {

WorkQueue::WorkQueue(std::size_t threads, std::size_t capacity, std::size_t byteCapacity)
    : WorkQueue(threads, capacity, Spin{}, byteCapacity) {}

WorkQueue::WorkQueue(std::size_t threads, std::size_t capacity, Spin spin, std::size_t byteCapacity)
    : m_capacity(capacity), m_byteCapacity(byteCapacity), m_spin(spin) {
    m_threads.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        m_threads.emplace_back([this] { work(); });
    }
}

WorkQueue::~WorkQueue() {
    stop();
}

bool WorkQueue::post(Task task, std::size_t bytes) {
    return post(std::move(task), bytes, Clock::time_point::max());
}

bool WorkQueue::post(Task task, std::size_t bytes, Clock::time_point takeBy) {
    std::size_t queued = 0;
    std::deque<Waiting> expired;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        dropExpired(Clock::now(), expired);
        if (m_stopping || m_tasks.size() >= m_capacity || bytes > m_byteCapacity - m_bytes) {
            return false;
        }
        m_tasks.push_back({std::move(task), bytes, takeBy});
        m_bytes += bytes;
        queued = m_tasks.size();
        m_queued.store(queued);
    }
    if (m_spin.busyGap.count() > 0) {
        m_lastPost.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    // A spinning worker takes the task without being woken. A spinner that gives up looks at
    // the queue under the lock before it sleeps, so no task is left behind.
    if (queued > m_spinners.load()) {
        m_ready.notify_one();
    }
    return true;
}

bool WorkQueue::postToIdle(Task& task) {
    std::size_t queued = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::size_t busy = m_running.load() + m_tasks.size();
        if (m_stopping || busy >= m_threads.size()) {
            return false;
        }
        m_tasks.push_front({std::move(task), 0, Clock::time_point::max()});
        queued = m_tasks.size();
        m_queued.store(queued);
    }
    if (queued > m_spinners.load()) {
        m_ready.notify_one();
    }
    return true;
}

bool WorkQueue::waitIdle(Clock::time_point until) {
    // Counted before the running tasks are looked at, so that the worker ending the last one
    // either sees this waiter or has already made the count zero.
    m_idleWaiters.fetch_add(1);
    bool idle = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        idle = m_idle.wait_until(lock, until,
                                 [this] { return m_tasks.empty() && m_running.load() == 0; });
    }
    m_idleWaiters.fetch_sub(1);
    return idle;
}

// Under the lock: moves the tasks at the front whose time to be taken has passed to `expired`,
// which the caller destroys after it has let go of the lock.
void WorkQueue::dropExpired(Clock::time_point now, std::deque<Waiting>& expired) {
    while (!m_tasks.empty() && m_tasks.front().takeBy < now) {
        m_bytes -= m_tasks.front().bytes;
        expired.push_back(std::move(m_tasks.front()));
        m_tasks.pop_front();
    }
    m_queued.store(m_tasks.size());
    if (m_tasks.empty() && m_running.load() == 0 && m_idleWaiters.load() > 0) {
        m_idle.notify_all();
    }
}

void WorkQueue::stop() {
    std::deque<Waiting> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_stopped.store(true);
        dropped.swap(m_tasks);
        m_bytes = 0;
        m_queued.store(0);
    }
    m_ready.notify_all();
    for (auto& thread : m_threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

// Takes the next task under the lock, after dropping those whose time has passed; false when
// there is none.
bool WorkQueue::take(Task& task, std::deque<Waiting>& expired) {
    dropExpired(Clock::now(), expired);
    if (m_tasks.empty()) {
        return false;
    }
    task = std::move(m_tasks.front().task);
    m_bytes -= m_tasks.front().bytes;
    m_tasks.pop_front();
    m_queued.store(m_tasks.size());
    ++m_running;
    return true;
}

bool WorkQueue::recentlyBusy() const {
    if (m_spin.busyGap.count() <= 0) {
        return true;
    }
    const auto last = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(m_lastPost.load(std::memory_order_relaxed)));
    return std::chrono::steady_clock::now() - last <= m_spin.busyGap;
}

// Looks for a task for up to the spin time, if a spinner's place is free.
bool WorkQueue::spinFor(Task& task) {
    if (m_spin.time.count() <= 0 || !recentlyBusy()) {
        return false;
    }
    if (m_spinners.fetch_add(1) >= m_spin.workers) {
        m_spinners.fetch_sub(1);
        return false;
    }
    const auto until = Clock::now() + m_spin.time;
    while (!m_stopped.load() && Clock::now() < until) {
        if (m_queued.load(std::memory_order_relaxed) == 0) {
            spinPause();
            continue;
        }
        std::deque<Waiting> expired;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopping && !m_tasks.empty()) {
            // No longer a spinner before the task is taken: a task posted from now on is not
            // left to this worker, which is about to be busy.
            m_spinners.fetch_sub(1);
            if (take(task, expired)) {
                return true;
            }
            m_spinners.fetch_add(1);
        }
    }
    m_spinners.fetch_sub(1);
    return false;
}

void WorkQueue::work() {
    for (;;) {
        Task task;
        if (!spinFor(task) && !sleepFor(task)) {
            return;
        }
        try {
            task();
        } catch (...) {
            // The owner logs what its tasks may throw; this only keeps the worker alive.
        }
        task = nullptr;
        ended();
    }
}

// Sleeps until a task comes and takes it; false when the queue stops.
bool WorkQueue::sleepFor(Task& task) {
    std::deque<Waiting> expired;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_ready.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
        if (m_stopping) {
            return false;
        }
        if (take(task, expired)) {
            return true;
        }
        // Everything queued had expired; what it held goes now, not under the lock.
        lock.unlock();
        expired.clear();
        lock.lock();
    }
}

bool WorkQueue::progressing(Clock::time_point now, Clock::duration bound) {
    const std::uint64_t ended = m_ended.load(std::memory_order_relaxed);
    if (m_running.load() < m_threads.size() || ended != m_watchedEnded) {
        m_watchedEnded = ended;
        m_watchedSince = now;
        return true;
    }
    return now - m_watchedSince < bound;
}

void WorkQueue::ended() {
    m_ended.fetch_add(1, std::memory_order_relaxed);
    if (m_running.fetch_sub(1) == 1 && m_idleWaiters.load() > 0) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_idle.notify_all();
    }
}

}  // namespace kvz::host
