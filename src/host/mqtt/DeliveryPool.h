#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kvz::host {

// The threads that hand MQTT commands to the plugin. The plugin's callback is synchronous and may
// wait on the RPC link for as long as a call waits, so every command in flight holds a thread.
// Up to keepThreads start as tasks come; beyond them, a task that finds no free thread gets one
// of its own once it has waited growAfter (a thread of the pool's, the grower, starts it), up to
// maxThreads. Against a service that answers quickly the running threads take the next task
// sooner, and no more threads contend for the link; against a slow one every waiting task gets
// a thread after growAfter. A thread beyond keepThreads that has had nothing to do for idleLinger
// ends. What runs is also
// bounded by its size: a task starts only while the sizes of the running ones and its own stay
// within runningByteCapacity, or when nothing runs (so one task of any size can), as a command's
// payload is copied a few times on its way to the service. Tasks start in the order they came.
//
// Each waiting task carries the time it was posted. A worker that takes a task which has waited
// longer than maxWait does not run it: it calls the task with expired set (the task then drops its
// command and says so), so that a command is never carried out after its sender has given up.
// Waiting tasks are bounded by their count and by the sum of their sizes (the bytes a task holds
// while it waits); post() refuses a task over either bound, and any task once stopped.
//
// Any thread may call post(), busy() and drainUntil(); stop() and the destructor are called by the
// owner (the PahoTransport), never from a task. A task should not throw; one that does is ended
// there and its worker goes on. post() throws nothing: when no thread can be started the task
// waits for one that is running. The constructor throws std::system_error when the grower
// cannot start.
class DeliveryPool {
  public:
    using Clock = std::chrono::steady_clock;

    struct Start {
        // The task waited longer than maxWait: drop it, do not run it.
        bool expired = false;
        Clock::duration waited{};
    };
    using Task = std::function<void(const Start&)>;

    struct Limits {
        std::size_t maxThreads;
        std::size_t keepThreads;
        std::chrono::milliseconds maxWait;
        std::chrono::milliseconds growAfter;
        std::chrono::milliseconds idleLinger;
        std::size_t capacity;
        std::size_t byteCapacity;
        std::size_t runningByteCapacity;
    };

    explicit DeliveryPool(const Limits& limits);
    DeliveryPool(const DeliveryPool&) = delete;
    DeliveryPool& operator=(const DeliveryPool&) = delete;
    ~DeliveryPool();

    // Returns false when the task was not queued.
    bool post(Task task, std::size_t bytes);
    // Tasks waiting and running.
    std::size_t busy() const;
    const Limits& limits() const { return m_limits; }
    // Waits until no task waits or runs, or the deadline; whether none does.
    bool drainUntil(Clock::time_point deadline);
    // Drops the tasks still waiting, waits for the running ones and joins the threads.
    void stop();

  private:
    struct Waiting {
        Task task;
        std::size_t bytes;
        Clock::time_point posted;
    };

    bool startThread();
    std::size_t liveThreads() const;
    bool needsThread() const;
    void grow();
    void work(std::size_t id);
    bool waitForTask(std::unique_lock<std::mutex>& lock);
    bool frontMayStart() const;
    void runFront(std::unique_lock<std::mutex>& lock);
    std::vector<std::thread> takeEnded();

    const Limits m_limits;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_idle;
    std::condition_variable m_growNeeded;
    std::deque<Waiting> m_tasks;
    std::size_t m_bytes = 0;
    std::size_t m_waitingWorkers = 0;
    // Threads started that have not yet taken the mutex in their loop.
    std::size_t m_starting = 0;
    std::size_t m_running = 0;
    std::size_t m_runningBytes = 0;
    std::size_t m_nextId = 0;
    bool m_stopping = false;
    // The grower waits for a task to need a thread, not for the time of one that already does:
    // only then does post() wake it.
    bool m_growerIdle = false;
    std::unordered_map<std::size_t, std::thread> m_threads;
    // Threads that have ended for want of work, to be joined by the next start or by stop.
    std::vector<std::size_t> m_ended;
    std::thread m_grower;
};

}  // namespace kvz::host
