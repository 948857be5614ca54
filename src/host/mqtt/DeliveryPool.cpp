#include "host/mqtt/DeliveryPool.h"

#include <system_error>
#include <utility>

namespace kvz::host {

DeliveryPool::DeliveryPool(const Limits& limits) : m_limits(limits) {
    m_grower = std::thread([this] { grow(); });
}

DeliveryPool::~DeliveryPool() {
    stop();
}

bool DeliveryPool::post(Task task, std::size_t bytes) {
    std::vector<std::thread> ended;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_stopping || m_tasks.size() >= m_limits.capacity ||
            bytes > m_limits.byteCapacity - m_bytes) {
            return false;
        }
        m_tasks.push_back({std::move(task), bytes, Clock::now()});
        m_bytes += bytes;
        // Every worker that waits (or is starting) takes one task; a task beyond them gets a
        // kept thread at once, or one more from the grower once it has waited growAfter.
        if (m_tasks.size() <= m_waitingWorkers + m_starting) {
            // Woken outside the lock, so that the worker does not wake only to wait for it.
            lock.unlock();
            m_ready.notify_one();
            return true;
        }
        ended = takeEnded();
        if (liveThreads() < m_limits.keepThreads) {
            startThread();
        } else if (liveThreads() < m_limits.maxThreads && m_growerIdle) {
            // A grower that already waits for the first waiting task's time needs no word of
            // this later one: under a steady stream of commands that would wake it for each.
            m_growNeeded.notify_one();
        }
    }
    for (auto& thread : ended) {
        thread.join();
    }
    return true;
}

std::size_t DeliveryPool::busy() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tasks.size() + m_running;
}

bool DeliveryPool::drainUntil(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_idle.wait_until(lock, deadline, [this] { return m_tasks.empty() && m_running == 0; });
}

void DeliveryPool::stop() {
    std::deque<Waiting> dropped;
    std::unordered_map<std::size_t, std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_tasks);
        m_bytes = 0;
        threads.swap(m_threads);
        m_ended.clear();
    }
    m_ready.notify_all();
    m_idle.notify_all();
    m_growNeeded.notify_all();
    if (m_grower.joinable()) {
        m_grower.join();
    }
    for (auto& [id, thread] : threads) {
        thread.join();
    }
}

// Called with the mutex held.
std::size_t DeliveryPool::liveThreads() const {
    return m_threads.size() - m_ended.size();
}

// Called with the mutex held: whether a waiting task has no worker to take it and one more thread
// may start.
bool DeliveryPool::needsThread() const {
    return m_tasks.size() > m_waitingWorkers + m_starting && liveThreads() < m_limits.maxThreads;
}

// The grower's thread: once the first waiting task has waited growAfter without a worker, starts a
// thread for each task that has none, up to maxThreads. Tasks that the running threads take
// sooner (a service that answers quickly) start no thread. While it waits for the first task's
// time, later posts do not wake it (they cannot make that time sooner); it looks again at that
// time, at the task then first.
void DeliveryPool::grow() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        if (!needsThread()) {
            m_growerIdle = true;
            m_growNeeded.wait(lock);
            m_growerIdle = false;
            continue;
        }
        const Clock::time_point due = m_tasks.front().posted + m_limits.growAfter;
        if (Clock::now() < due) {
            m_growNeeded.wait_until(lock, due);
            continue;
        }
        std::vector<std::thread> ended = takeEnded();
        while (needsThread() && startThread()) {
        }
        lock.unlock();
        for (auto& thread : ended) {
            thread.join();
        }
        lock.lock();
    }
}

// Called with the mutex held; whether a thread started. A thread that cannot be started leaves
// the task to the others.
bool DeliveryPool::startThread() {
    const std::size_t id = m_nextId++;
    try {
        m_threads.emplace(id, std::thread([this, id] { work(id); }));
    } catch (const std::system_error&) {
        // Out of threads: the task waits for a worker that is running, or for the next post.
        return false;
    }
    ++m_starting;
    return true;
}

// Called with the mutex held: the threads that have ended, taken out of the table for joining.
std::vector<std::thread> DeliveryPool::takeEnded() {
    std::vector<std::thread> ended;
    for (const std::size_t id : m_ended) {
        const auto it = m_threads.find(id);
        if (it != m_threads.end()) {
            ended.push_back(std::move(it->second));
            m_threads.erase(it);
        }
    }
    m_ended.clear();
    return ended;
}

void DeliveryPool::work(std::size_t id) {
    std::unique_lock<std::mutex> lock(m_mutex);
    --m_starting;
    while (waitForTask(lock)) {
        runFront(lock);
    }
    if (!m_stopping) {
        m_ended.push_back(id);
    }
}

// Whether there is a task to run; false when stopping, or when this thread has been idle for the
// linger time and more than the kept threads are running.
bool DeliveryPool::waitForTask(std::unique_lock<std::mutex>& lock) {
    for (;;) {
        if (m_stopping) {
            return false;
        }
        if (frontMayStart()) {
            return true;
        }
        ++m_waitingWorkers;
        const bool woken = m_ready.wait_for(lock, m_limits.idleLinger,
                                            [this] { return m_stopping || frontMayStart(); });
        --m_waitingWorkers;
        if (!woken && liveThreads() > m_limits.keepThreads) {
            return false;
        }
    }
}

// Called with the mutex held: whether the first waiting task fits beside those running.
bool DeliveryPool::frontMayStart() const {
    return !m_tasks.empty() &&
           (m_running == 0 ||
            m_tasks.front().bytes <= m_limits.runningByteCapacity - m_runningBytes);
}

// Runs (or expires) the first waiting task with the mutex released.
void DeliveryPool::runFront(std::unique_lock<std::mutex>& lock) {
    Waiting next = std::move(m_tasks.front());
    m_tasks.pop_front();
    m_bytes -= next.bytes;
    ++m_running;
    m_runningBytes += next.bytes;
    Start start;
    start.waited = Clock::now() - next.posted;
    start.expired = start.waited > m_limits.maxWait;
    lock.unlock();
    try {
        next.task(start);
    } catch (...) {
        // The owner logs what its tasks may throw; this only keeps the worker alive.
    }
    // What the task holds (a message) goes before the lock is taken again.
    next.task = nullptr;
    lock.lock();
    // A first task that did not fit beside this one may fit now, and more after it: the workers
    // that wait are woken. Otherwise this worker takes the next task itself.
    const bool heldBack = !frontMayStart();
    --m_running;
    m_runningBytes -= next.bytes;
    if (m_running == 0 && m_tasks.empty()) {
        m_idle.notify_all();
    } else if (heldBack && frontMayStart()) {
        m_ready.notify_all();
    }
}

}  // namespace kvz::host
