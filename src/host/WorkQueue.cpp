#include "host/WorkQueue.h"

namespace kvz::host {

WorkQueue::WorkQueue(std::size_t threads, std::size_t capacity, std::size_t byteCapacity)
    : m_capacity(capacity), m_byteCapacity(byteCapacity) {
    m_threads.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        m_threads.emplace_back([this] { work(); });
    }
}

WorkQueue::~WorkQueue() {
    stop();
}

bool WorkQueue::post(Task task, std::size_t bytes) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping || m_tasks.size() >= m_capacity || bytes > m_byteCapacity - m_bytes) {
            return false;
        }
        m_tasks.push_back({std::move(task), bytes});
        m_bytes += bytes;
    }
    m_ready.notify_one();
    return true;
}

void WorkQueue::stop() {
    std::deque<Waiting> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_tasks);
        m_bytes = 0;
    }
    m_ready.notify_all();
    for (auto& thread : m_threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void WorkQueue::work() {
    for (;;) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_ready.wait(lock, [this] { return m_stopping || !m_tasks.empty(); });
            if (m_stopping) {
                return;
            }
            task = std::move(m_tasks.front().task);
            m_bytes -= m_tasks.front().bytes;
            m_tasks.pop_front();
        }
        try {
            task();
        } catch (...) {
            // The owner logs what its tasks may throw; this only keeps the worker alive.
        }
    }
}

}  // namespace kvz::host
