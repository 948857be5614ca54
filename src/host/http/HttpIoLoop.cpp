#include "host/http/HttpIoLoop.h"

#include <asio/post.hpp>

#include <future>
#include <utility>

#include "host/http/HttpConnection.h"
#include "host/http/SpinPause.h"
#include "host/http/WorkQueue.h"

namespace kvz::host {
namespace {

// Bytes one read takes from a socket at most.
constexpr std::size_t kReadBufferBytes = 64 * 1024;
// How often a successor tries the leader's lock before it sleeps on it (some tens of
// microseconds: the leader lets go as soon as the handler that took its request returns).
constexpr int kLockSpins = 2000;
// A lingering thread looks at the clock once in this many spins.
constexpr int kSpinsPerClockLook = 16;

}  // namespace

HttpIoLoop::HttpIoLoop(std::chrono::milliseconds sweep, std::chrono::microseconds linger,
                       std::chrono::microseconds spin)
    : m_work(asio::make_work_guard(m_context)),
      m_sweep(sweep),
      m_readBuffer(kReadBufferBytes),
      m_linger(linger),
      m_spin(spin) {}

HttpIoLoop::~HttpIoLoop() {
    stop();
}

void HttpIoLoop::start() {
    sweep();
    m_thread = std::thread([this] { ownThread(); });
}

// The loop's own thread: leads, and after a request it ran itself waits until it is called back,
// or the loop stops. Called to take over from a worker that leads, it first asks that worker to
// let go (the no-op wakes it), so that the loop is never left without a leader meanwhile.
void HttpIoLoop::ownThread() {
    for (;;) {
        lead(false);
        std::unique_lock<std::mutex> lock(m_callMutex);
        if (m_stopping || m_shutdown.load()) {
            return;
        }
        m_ownWaits = true;
        if (m_released || m_workers->hasWaiting()) {
            // The worker that leads looks at giveBack() when it leaves the loop's run.
            poke();
        }
        m_called.wait(lock, [this] { return m_ownCall != OwnCall::none || m_stopping; });
        m_ownWaits = false;
        if (m_stopping) {
            return;
        }
        if (m_ownCall == OwnCall::lead) {
            m_ownCall = OwnCall::none;
        } else {
            poke();
        }
    }
}

// Leads while there is a request to run after the handlers: runs it, lingers, and leads again when
// a leader called it meanwhile. A handler that throws ends the process, as it did when the loop had
// one thread.
void HttpIoLoop::lead(bool worker) noexcept {
    for (;;) {
        const std::function<void()> task = runHandlers(worker);
        if (!task) {
            return;
        }
        task();
        if (!linger()) {
            return;
        }
    }
}

// Runs the loop's handlers while this thread leads: until the loop stops, until it took a request
// to run itself, which it returns after it let go of the loop, or, on a worker, until the loop is
// given back to its own thread.
std::function<void()> HttpIoLoop::runHandlers(bool worker) {
    // A successor called by a store finds the leader about to let go: it spins for the lock
    // rather than sleeping on it, which would make the leader wake it.
    std::unique_lock<std::mutex> leading(m_leadLock, std::try_to_lock);
    for (int i = 0; i < kLockSpins && !leading.owns_lock(); ++i) {
        spinPause();
        leading.try_lock();
    }
    if (!leading.owns_lock()) {
        leading.lock();
    }
    if (!worker) {
        tookOver();
    }
    bool spin = true;
    while (!m_shutdown.load()) {
        if (worker && giveBack()) {
            return {};
        }
        // One run for many handlers (asio keeps its handler memory for the run), until a handler
        // stops it to have the leader look here.
        if (!std::exchange(spin, false) || !runWithoutSleeping()) {
            m_context.run();
        }
        if (m_shutdown.load()) {
            break;
        }
        m_context.restart();
        if (m_runHere) {
            return std::exchange(m_runHere, nullptr);
        }
    }
    return {};
}

// Runs the ready handlers again and again without sleeping, for at most the spin time and while
// no more than one request of the loop is under way (the one its last leader runs): true when a
// handler stopped the run meanwhile.
bool HttpIoLoop::runWithoutSleeping() {
    if (m_spin.count() <= 0) {
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + m_spin;
    while (m_requestsUnderWay <= 1) {
        m_context.poll();
        if (m_context.stopped()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        spinPause();
    }
    return false;
}

// After a request this thread ran itself: spins for the linger time as the successor runHere()
// takes first. True when a leader called it.
bool HttpIoLoop::linger() {
    int state = kFree;
    if (m_linger.count() <= 0 || !m_lingering.compare_exchange_strong(state, kLingers)) {
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + m_linger;
    for (int i = 1; m_lingering.load(std::memory_order_acquire) == kLingers; ++i) {
        spinPause();
        if (i % kSpinsPerClockLook == 0 && std::chrono::steady_clock::now() >= until) {
            state = kLingers;
            if (m_lingering.compare_exchange_strong(state, kFree)) {
                return false;
            }
        }
    }
    m_lingering.store(kFree);
    return true;
}

// On a worker that leads: when the loop's own thread waits and the worker is wanted elsewhere
// (tasks wait for a worker, or the workers are released), calls that thread to take over; once it
// is awake and waits for the loop, stops leading.
bool HttpIoLoop::giveBack() {
    std::lock_guard<std::mutex> lock(m_callMutex);
    if (m_ownCall == OwnCall::takeOver) {
        return !m_ownWaits;
    }
    if (m_ownWaits && m_ownCall == OwnCall::none && (m_released || m_workers->hasWaiting())) {
        m_ownCall = OwnCall::takeOver;
        m_called.notify_one();
    }
    return false;
}

// On the loop's own thread once it leads: a take-over it was called for is done.
void HttpIoLoop::tookOver() {
    std::lock_guard<std::mutex> lock(m_callMutex);
    if (m_ownCall == OwnCall::takeOver) {
        m_ownCall = OwnCall::none;
    }
}

bool HttpIoLoop::runHere(std::function<void()>& task) {
    if (m_runHere || m_workers == nullptr) {
        return false;
    }
    // Waking a sleeping successor leaves the loop without a leader until it runs: worth it only
    // when no other request of the loop may want the loop meanwhile.
    const bool alone = m_requestsUnderWay <= 1;
    if (!alone && m_lingering.load(std::memory_order_relaxed) != kLingers) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_callMutex);
        if (m_released || m_stopping) {
            return false;
        }
        int lingering = kLingers;
        if (m_lingering.compare_exchange_strong(lingering, kCalled)) {
            return takeHere(task);
        }
        if (!alone) {
            return false;
        }
        if (m_ownCall == OwnCall::takeOver) {
            // The loop's own thread is on its way to lead.
            return takeHere(task);
        }
        if (m_ownWaits && m_ownCall == OwnCall::none) {
            m_ownCall = OwnCall::lead;
            m_called.notify_one();
            return takeHere(task);
        }
    }
    std::function<void()> successor = [this] { lead(true); };
    if (!m_workers->postToIdle(successor)) {
        return false;
    }
    return takeHere(task);
}

// Inside a handler: keeps the task for the leader, which leaves the run after this handler.
bool HttpIoLoop::takeHere(std::function<void()>& task) {
    m_runHere = std::move(task);
    m_context.stop();
    return true;
}

// Makes the leader leave its run and look at what changed (from any thread).
void HttpIoLoop::poke() {
    asio::post(m_context, [this] { m_context.stop(); });
}

void HttpIoLoop::releaseWorkers() {
    {
        std::lock_guard<std::mutex> lock(m_callMutex);
        m_released = true;
    }
    poke();
}

void HttpIoLoop::call(const std::function<void()>& task) {
    if (!m_thread.joinable()) {
        task();
        return;
    }
    std::promise<void> done;
    asio::post(m_context, [&task, &done] {
        task();
        done.set_value();
    });
    done.get_future().wait();
}

void HttpIoLoop::closeAll() {
    call([this] { closeEvery(); });
}

void HttpIoLoop::stop() {
    m_shutdown.store(true);
    m_work.reset();
    m_context.stop();
    {
        std::lock_guard<std::mutex> lock(m_callMutex);
        m_stopping = true;
    }
    m_called.notify_all();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // A worker that led may still be on its way out of the loop.
    std::lock_guard<std::mutex> leading(m_leadLock);
    m_connections.clear();
}

void HttpIoLoop::add(const std::shared_ptr<HttpConnection>& connection) {
    if (m_closing) {
        connection->close();
        return;
    }
    m_connections.emplace(connection.get(), connection);
    connection->start();
}

void HttpIoLoop::remove(const HttpConnection* connection) {
    m_connections.erase(connection);
}

bool HttpIoLoop::answers(std::chrono::steady_clock::time_point now,
                         std::chrono::steady_clock::duration bound) {
    const auto ticks = now.time_since_epoch().count();
    if (m_probeRan.load() >= m_probePosted) {
        m_probePosted = ticks;
        asio::post(m_context, [this, ticks] { m_probeRan.store(ticks); });
        return true;
    }
    return std::chrono::steady_clock::duration(ticks - m_probePosted) < bound;
}

void HttpIoLoop::sweep() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<HttpConnection>> due;
    for (const auto& [key, connection] : m_connections) {
        if (connection->needsSweep(now)) {
            due.push_back(connection);
        }
    }
    for (const auto& connection : due) {
        connection->sweep(now);
    }
    m_sweepTimer.expires_after(m_sweep);
    m_sweepTimer.async_wait([this](const asio::error_code& error) {
        if (!error && !m_closing) {
            sweep();
        }
    });
}

void HttpIoLoop::closeEvery() {
    m_closing = true;
    asio::error_code ignored;
    m_sweepTimer.cancel(ignored);
    std::vector<std::shared_ptr<HttpConnection>> all;
    for (const auto& [key, connection] : m_connections) {
        all.push_back(connection);
    }
    for (const auto& connection : all) {
        connection->close();
    }
}

}  // namespace kvz::host
