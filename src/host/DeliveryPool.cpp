#include "host/DeliveryPool.h"

#include <system_error>
#include <utility>

namespace kvz::host {

DeliveryPool::DeliveryPool(const Limits& limits) : m_limits(limits) {}

DeliveryPool::~DeliveryPool() {
    stop();
}

bool DeliveryPool::post(Task task, std::size_t bytes) {
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping || m_tasks.size() >= m_limits.capacity ||
            bytes > m_limits.byteCapacity - m_bytes) {
            return false;
        }
        m_tasks.push_back({std::move(task), bytes, Clock::now()});
        m_bytes += bytes;
        // Every worker that waits takes one task; a task beyond them needs a thread of its own.
        if (m_tasks.size() <= m_waitingWorkers) {
            m_ready.notify_one();
            return true;
        }
        ended = takeEnded();
        if (m_threads.size() < m_limits.maxThreads) {
            startThread();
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
    for (auto& [id, thread] : threads) {
        thread.join();
    }
}

// Called with the mutex held. A thread that cannot be started leaves the task to the others.
void DeliveryPool::startThread() {
    const std::size_t id = m_nextId++;
    try {
        m_threads.emplace(id, std::thread([this, id] { work(id); }));
    } catch (const std::system_error&) {
        // Out of threads: the task waits for a worker that is running, or for the next post.
    }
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
        if (!woken && m_threads.size() - m_ended.size() > m_limits.keepThreads) {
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
    --m_running;
    m_runningBytes -= next.bytes;
    if (m_running == 0 && m_tasks.empty()) {
        m_idle.notify_all();
    } else if (!m_tasks.empty()) {
        // The bytes given back may let a waiting task start on another worker.
        m_ready.notify_all();
    }
}

}  // namespace kvz::host
