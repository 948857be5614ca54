#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
// Optionally a few workers that have just finished a task keep looking for the next one for a
// short while before they sleep, so that under a steady stream of tasks post() seldom has to
// wake a sleeping thread (a system call for the poster, and a wake-up delay for the task). They
// look only while tasks come close together (the last one was posted within the busy gap): when
// they come one at a time, as from one client calling again and again, the next task comes
// after the window as a rule, and looking would only burn the core.
//
// A task may be posted with a time by which a worker must have taken it: one still waiting then
// is dropped unrun (its function object destroyed outside the lock), when the queue is next
// looked at, so that tasks whose time has passed do not keep fresh ones out. Whoever posted it
// learns of that by its own means (the HTTP server answers such a request from its I/O thread).
//
// Any thread may call post() and waitIdle(); stop() and the destructor are called by the owner,
// never from a task. A task should not throw (the owner wraps what may throw); one that does is
// ended there and its worker goes on with the next. Throws std::system_error when a thread cannot
// be started.
class WorkQueue {
  public:
    using Task = std::function<void()>;
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t kUnlimitedBytes = std::numeric_limits<std::size_t>::max();

    struct Spin {
        // How long a worker looks for the next task before it sleeps; zero: it sleeps at once.
        std::chrono::microseconds time{0};
        // How many workers may look at the same time.
        std::size_t workers = 0;
        // They look only when the last task was posted at most this long ago; zero: always.
        std::chrono::microseconds busyGap{0};
    };

    WorkQueue(std::size_t threads, std::size_t capacity,
              std::size_t byteCapacity = kUnlimitedBytes);
    WorkQueue(std::size_t threads, std::size_t capacity, Spin spin,
              std::size_t byteCapacity = kUnlimitedBytes);
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;
    ~WorkQueue();

    // Returns false when the task was not queued.
    bool post(Task task) { return post(std::move(task), 0); }
    bool post(Task task, std::size_t bytes);
    bool post(Task task, std::size_t bytes, Clock::time_point takeBy);
    // Gives the task to a worker that is free now, ahead of everything queued, so that it runs at
    // once: for a thread that keeps an I/O loop going and runs one request itself, which hands its
    // loop to that worker (see HttpIoLoop::runHere). False, with the task left with the caller,
    // when no worker is free beyond those the queued tasks will take, or the queue has stopped.
    bool postToIdle(Task& task);
    // Whether tasks wait for a worker (read without the lock: a hint).
    bool hasWaiting() const { return m_queued.load(std::memory_order_relaxed) > 0; }
    // Waits until no task waits or runs, or until the time; true when the queue is idle.
    bool waitIdle(Clock::time_point until);
    // Drops the tasks still queued, waits for the running ones and joins the threads.
    void stop();
    // Liveness, for one watching thread only: true while a worker is free or some task has
    // ended within `bound` of an earlier look that found every worker taken.
    bool progressing(Clock::time_point now, Clock::duration bound);

  private:
    struct Waiting {
        Task task;
        std::size_t bytes;
        Clock::time_point takeBy;
    };

    void work();
    bool spinFor(Task& task);
    bool recentlyBusy() const;
    bool take(Task& task, std::deque<Waiting>& expired);
    void dropExpired(Clock::time_point now, std::deque<Waiting>& expired);
    bool sleepFor(Task& task);
    void ended();

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_idle;
    // Tasks that workers have taken and not yet ended, and the threads in waitIdle(): a worker
    // that ends a task takes the lock to wake them only when there are any.
    std::atomic<std::size_t> m_running{0};
    std::atomic<std::size_t> m_idleWaiters{0};
    std::deque<Waiting> m_tasks;
    std::size_t m_capacity;
    std::size_t m_byteCapacity;
    std::size_t m_bytes = 0;
    bool m_stopping = false;
    const Spin m_spin;
    // Mirrors of the queue's length and of the stop flag, read without the lock by spinners.
    std::atomic<std::size_t> m_queued{0};
    std::atomic<bool> m_stopped{false};
    std::atomic<std::size_t> m_spinners{0};
    // When the last task was posted (steady_clock ticks).
    std::atomic<std::chrono::steady_clock::rep> m_lastPost{0};
    std::vector<std::thread> m_threads;
    // Tasks ended so far; and, the watcher's own, the count it saw last and since when.
    std::atomic<std::uint64_t> m_ended{0};
    std::uint64_t m_watchedEnded = 0;
    Clock::time_point m_watchedSince{};
};

}  // namespace kvz::host
