#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvz::host {

// A small pool of worker threads that run queued tasks in arrival order. The queue is bounded by
// the number of waiting tasks and, for tasks posted with a size, by the sum of their sizes (the
// bytes a task holds while it waits, such as a message payload): post() refuses a task that would
// go over either bound, and any task once the queue has been stopped. A task's size counts from
// post() until a worker takes it.
//
// Any thread may call post(); stop() and the destructor are called by the owner, never from a
// task. A task should not throw (the owner wraps what may throw); one that does is ended there
// and its worker goes on with the next. Throws std::system_error when a thread cannot be started.
class WorkQueue {
  public:
    using Task = std::function<void()>;
    static constexpr std::size_t kUnlimitedBytes = std::numeric_limits<std::size_t>::max();

    WorkQueue(std::size_t threads, std::size_t capacity,
              std::size_t byteCapacity = kUnlimitedBytes);
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;
    ~WorkQueue();

    // Returns false when the task was not queued.
    bool post(Task task) { return post(std::move(task), 0); }
    bool post(Task task, std::size_t bytes);
    // Drops the tasks still queued, waits for the running ones and joins the threads.
    void stop();

  private:
    struct Waiting {
        Task task;
        std::size_t bytes;
    };

    void work();

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Waiting> m_tasks;
    std::size_t m_capacity;
    std::size_t m_byteCapacity;
    std::size_t m_bytes = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

}  // namespace kvz::host
