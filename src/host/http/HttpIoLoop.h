#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

namespace kvz::host {

class HttpConnection;
class WorkQueue;

// One event loop of the HTTP server with the connections it owns. Every socket operation, parse
// step and deadline of those connections runs on the loop's leader, one thread at a time; a timer
// looks every sweep interval for connections past their deadline. The loop's read buffer is shared
// by its connections, which copy out of it only the bytes they received.
//
// Leader and followers. The loop has a thread of its own, but it need not be the one that leads.
// When a request becomes whole, no other request of the loop is under way and a worker of the
// shared pool is free, the leader runs the route itself (runHere) and hands the loop to a
// successor: the loop's own thread when it waits for the loop, else that free worker. The
// successor's wake-up then happens beside the request instead of in front of it, and the answer is
// written by the thread that read the request, as a thread-per-connection server does. No more
// threads run routes than the pool has workers: a worker that leads runs none, and the loop's own
// thread runs one only in a worker's place. With every worker taken the leader runs none and queues
// the request, so the loop always has a leader that reads, sweeps and refuses.
//
//   who                      leads when                              after its one request
//   the loop's own thread    at start, and when a leader calls it    lingers, then waits until
//                                                                    called again
//   a worker of the pool     a leader gave it the loop (postToIdle)  lingers, then back to the
//                                                                    pool
//
// A thread that has run its request lingers for a few tens of microseconds, spinning, as the
// successor a leader takes first: then handing the loop on costs a store instead of waking a
// sleeping thread, so a client that calls again and again is served without a wake-up between
// threads. The successor, in turn, runs the loop without sleeping for a while (spin) as long as no
// other request of the loop is under way: the client's next request then finds a thread awake
// rather than one whose core has slept through the route, which costs a wake-up of tens of
// microseconds on a virtual machine. A sleeping successor is woken only while no other request of
// the loop is under way: until it runs the loop has no leader, which a busy loop cannot afford
// (there the leader queues every request, as it does when every worker is taken).
//
// Leading is holding m_leadLock and running the context. The handler that takes a request for the
// leader chooses (and wakes) the successor and stops the run, so the leader lets go right after
// it; the successor spins briefly for the lock: the connections' state is only ever touched by the
// lock's holder. A worker that leads while the loop's own thread waits, and tasks wait for a
// worker (or the workers are released), calls that thread to take over and lets go once it is
// awake, so the loop is never without a leader meanwhile.
//
// Owned by the HttpFrontServer. shareWorkers(), start(), call(), closeAll(), releaseWorkers() and
// stop() are called by the owner's thread; add(), remove(), requestsUnderWay(), requestBegun(),
// requestEnded(), readBuffer() and runHere() only by the loop's leader. Throws std::system_error
// when the thread cannot be started.
class HttpIoLoop {
  public:
    // `linger`: how long a thread that ran a request itself stays ready, spinning, to lead again
    // (zero: it does not); `spin`: how long a successor runs the loop without sleeping (zero:
    // it sleeps at once when there is nothing to do).
    explicit HttpIoLoop(std::chrono::milliseconds sweep,
                        std::chrono::microseconds linger = std::chrono::microseconds(0),
                        std::chrono::microseconds spin = std::chrono::microseconds(0));
    HttpIoLoop(const HttpIoLoop&) = delete;
    HttpIoLoop& operator=(const HttpIoLoop&) = delete;
    ~HttpIoLoop();

    asio::io_context& context() { return m_context; }

    // The pool whose free workers may take the loop over; before start(). Without one the
    // loop's own thread always leads and runHere() declines.
    void shareWorkers(WorkQueue& workers) { m_workers = &workers; }
    void start();
    // Runs the task on the loop's leader (or here, before start()) and returns when it has run.
    void call(const std::function<void()>& task);
    // Closes every connection and refuses the ones still arriving; returns when that is done.
    void closeAll();
    // From now on only the loop's own thread leads: a worker that leads gives the loop back as
    // soon as that thread waits for it. Before the pool is stopped or waited on.
    void releaseWorkers();
    // Ends the leading; what is still queued is dropped. Call closeAll() first.
    void stop();

    // On the leader, inside a handler: takes `task` (a request's route) to run on this thread once
    // the handlers that are ready have run, and hands the loop to a successor. False, with the
    // task left with the caller, when there is no successor (every worker taken), one task is
    // already taken, or the workers have been released.
    bool runHere(std::function<void()>& task);

    // Takes a connection into the loop, or closes it at once when closeAll() has run.
    void add(const std::shared_ptr<HttpConnection>& connection);
    void remove(const HttpConnection* connection);
    // How many of its connections have a request under way (see HttpConnection::requestUnderWay),
    // counted by the connections as they begin and end one.
    std::size_t requestsUnderWay() const { return m_requestsUnderWay; }
    void requestBegun() { ++m_requestsUnderWay; }
    void requestEnded() { --m_requestsUnderWay; }
    std::vector<char>& readBuffer() { return m_readBuffer; }

    // Liveness, for one watching thread only (any thread but the loop's): posts a no-op when the
    // last one has run, and is true unless a posted no-op has waited `bound` or more.
    bool answers(std::chrono::steady_clock::time_point now,
                 std::chrono::steady_clock::duration bound);

  private:
    // The states of m_lingering.
    enum Linger : int { kFree, kLingers, kCalled };

    void ownThread();
    void lead(bool worker) noexcept;
    std::function<void()> runHandlers(bool worker);
    bool runWithoutSleeping();
    bool linger();
    bool giveBack();
    bool takeHere(std::function<void()>& task);
    void poke();
    void tookOver();
    void sweep();
    void closeEvery();

    asio::io_context m_context{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    asio::steady_timer m_sweepTimer{m_context};
    std::chrono::milliseconds m_sweep;
    std::unordered_map<const HttpConnection*, std::shared_ptr<HttpConnection>> m_connections;
    std::size_t m_requestsUnderWay = 0;
    std::vector<char> m_readBuffer;
    bool m_closing = false;
    // When the watcher posted its last no-op, and when a no-op last ran (steady_clock ticks).
    std::chrono::steady_clock::rep m_probePosted = 0;
    std::atomic<std::chrono::steady_clock::rep> m_probeRan{0};

    WorkQueue* m_workers = nullptr;
    const std::chrono::microseconds m_linger;
    const std::chrono::microseconds m_spin;
    // A thread that lingers after its request, and whether a leader called it.
    std::atomic<int> m_lingering{kFree};
    // Held by the leader while it runs the loop's handlers.
    std::mutex m_leadLock;
    // The route the leader runs once its handlers are done; only the lock's holder touches it.
    std::function<void()> m_runHere;
    // Between the leaders and the loop's own thread, under m_callMutex: the thread waits for the
    // loop (m_ownWaits); it was called to lead once the leader lets go, or to take over from a
    // worker that leads (m_ownCall); releaseWorkers() or stop() ran.
    enum class OwnCall { none, lead, takeOver };
    std::mutex m_callMutex;
    std::condition_variable m_called;
    bool m_ownWaits = false;
    OwnCall m_ownCall = OwnCall::none;
    bool m_released = false;
    bool m_stopping = false;
    // stop() ran (the context's own stopped state also ends each leader's run).
    std::atomic<bool> m_shutdown{false};
    std::thread m_thread;
};

}  // namespace kvz::host
