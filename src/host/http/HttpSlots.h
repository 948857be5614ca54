#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace kvz::host {

// What the connections of one HTTP server share and can run out of: the connection slots and the
// budget of body bytes being received. Each connection has a Slot here that says how far its
// current request has got and when it last made progress. When a new connection finds every
// slot taken, the slot that made the least progress is given up for it: first one that holds its
// place for nothing (no complete head, no body byte since its head, or idle between requests)
// and has been silent for the stall time, the one silent longest; else the body that would still
// need the longest to arrive at the rate it has come so far (its bytes still to come over its
// bytes per second; a chunked body counts as one of the largest allowed), so that slow bodies
// cannot keep every newcomer out until their deadline; else one that holds its place for nothing
// though silent for less. So a connection just taken in, whose head is on its way, is not given
// up for the next newcomer while a slow body could be. Only requests with a worker or on their way
// out are never given up. When a body's bytes would go beyond the budget, the bodies that made no
// progress for the stall time are given up first. A slot given up is marked evicted and its
// connection told through the slot's evict function, which must only post the news to the
// connection's own thread.
//
// Owned by the HttpService. admit() is called by the accepting thread; add(), remove(), enter(),
// progress(), beginBody(), received(), charge() and release() by the thread of the slot's
// connection; any of them may run at the same time as the others. Throws nothing but
// std::bad_alloc.
class HttpSlots {
  public:
    using Clock = std::chrono::steady_clock;

    enum class State : int {
        idle,          // waiting for a request (the first one, or the next on a kept connection)
        head,          // a head begun and not complete
        awaitingBody,  // a complete head, and no body byte since
        body,          // body bytes arriving
        busy,          // with a worker, being answered, or closing
        evicted,       // given up for another connection; nothing changes it any more
    };

    struct Slot {
        explicit Slot(Clock::time_point now) : lastProgress(now.time_since_epoch().count()) {}

        std::atomic<int> state{static_cast<int>(State::idle)};
        std::atomic<Clock::rep> lastProgress;
        // Body bytes of the current request counted against the budget.
        std::atomic<std::uint64_t> charged{0};
        // The current request's body: when its head was complete, the bytes announced (the most
        // allowed when chunked) and the bytes received so far. Written by the connection's
        // thread (beginBody(), received()), read when a slot is chosen to be given up.
        std::atomic<Clock::rep> bodyStart{0};
        std::atomic<std::uint64_t> bodyExpected{0};
        std::atomic<std::uint64_t> bodyReceived{0};
        // Set once, before add().
        std::function<void()> evict;
    };

    HttpSlots(std::size_t maxConnections, std::uint64_t bodyBudget,
              std::chrono::milliseconds stalledBody);
    HttpSlots(const HttpSlots&) = delete;
    HttpSlots& operator=(const HttpSlots&) = delete;

    // Room for one more connection: true when under the limit, or when an open connection has
    // been given up for it; the caller then owes one remove() (after add(), or without it).
    bool admit();
    void add(const std::shared_ptr<Slot>& slot);
    // The connection has closed: its slot and its charged bytes are free again.
    void remove(const std::shared_ptr<Slot>& slot);

    // The slot's request moved on; false (and nothing changed) when the slot has been evicted.
    static bool enter(Slot& slot, State state, Clock::time_point now);
    static void progress(Slot& slot, Clock::time_point now);
    // A body of `expected` bytes follows the head that is complete now.
    static void beginBody(Slot& slot, std::uint64_t expected, Clock::time_point now);
    // The body has `bytes` in all so far.
    static void received(Slot& slot, std::uint64_t bytes);

    // Counts `bytes` more of the slot's body against the budget, giving up stalled bodies of
    // other slots to make room if need be; false when there is no room even so.
    bool charge(Slot& slot, std::uint64_t bytes, Clock::time_point now);
    // Uncounts all the slot's body bytes (its request went to a worker, or ended).
    void release(Slot& slot);

    std::size_t openConnections() const { return m_openConnections.load(); }
    std::uint64_t bodyBytes() const { return m_bodyBytes.load(); }

  private:
    bool evictLeastProgress();
    Slot* heldForNothing(Clock::rep silentSince, int& state) const;
    Slot* slowestBody(Clock::time_point now) const;
    void evictStalledBodies(const Slot& keep, std::uint64_t wanted, Clock::time_point now);
    bool evict(Slot& slot, int from);

    const std::size_t m_maxConnections;
    const std::uint64_t m_bodyBudget;
    const std::chrono::milliseconds m_stalledBody;
    std::atomic<std::size_t> m_openConnections{0};
    std::atomic<std::uint64_t> m_bodyBytes{0};
    std::mutex m_mutex;
    std::unordered_set<std::shared_ptr<Slot>> m_slots;
};

}  // namespace kvz::host
