#pragma once

#include <atomic>
#include <chrono>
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
// Optionally a few workers that have just finished a task keep looking for the next one for a
// short while before they sleep, so that under a steady stream of tasks post() seldom has to
// wake a sleeping thread (a system call for the poster, and a wake-up delay for the task).
//
// Any thread may call post(); stop() and the destructor are called by the owner, never from a
// task. A task must not throw (the owner wraps what may throw). Throws std::system_error when a
// thread cannot be started.
class WorkQueue {
  public:
    using Task = std::function<void()>;

    struct Spin {
        // How long a worker looks for the next task before it sleeps; zero: it sleeps at once.
        std::chrono::microseconds time{0};
        // How many workers may look at the same time.
        std::size_t workers = 0;
    };

    WorkQueue(std::size_t threads, std::size_t capacity);
    WorkQueue(std::size_t threads, std::size_t capacity, Spin spin);
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;
    ~WorkQueue();

    // Returns false when the task was not queued.
    bool post(Task task);
    // Drops the tasks still queued, waits for the running ones and joins the threads.
    void stop();

  private:
    void work();
    bool spinFor(Task& task);
    bool take(Task& task);

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Task> m_tasks;
    std::size_t m_capacity;
    bool m_stopping = false;
    const Spin m_spin;
    // Mirrors of the queue's length and of the stop flag, read without the lock by spinners.
    std::atomic<std::size_t> m_queued{0};
    std::atomic<bool> m_stopped{false};
    std::atomic<std::size_t> m_spinners{0};
    std::vector<std::thread> m_threads;
};

}  // namespace kvz::host
