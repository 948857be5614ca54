#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvz::host {

// A small pool of worker threads that run queued tasks in arrival order. The queue is bounded:
// post() refuses a task when it is full or when the queue has been stopped.
//
// Any thread may call post(); stop() and the destructor are called by the owner, never from a
// task. A task must not throw (the owner wraps what may throw). Throws std::system_error when a
// thread cannot be started.
class WorkQueue {
  public:
    using Task = std::function<void()>;

    WorkQueue(std::size_t threads, std::size_t capacity);
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;
    ~WorkQueue();

    // Returns false when the task was not queued.
    bool post(Task task);
    // Drops the tasks still queued, waits for the running ones and joins the threads.
    void stop();

  private:
    void work();

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Task> m_tasks;
    std::size_t m_capacity;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

}  // namespace kvz::host
