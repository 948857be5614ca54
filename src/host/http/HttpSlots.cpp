#include "host/http/HttpSlots.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace kvz::host {
namespace {

using State = HttpSlots::State;

bool holdsSlotForNothing(int state) {
    return state == static_cast<int>(State::idle) || state == static_cast<int>(State::head) ||
           state == static_cast<int>(State::awaitingBody);
}

bool receivesBody(int state) {
    return state == static_cast<int>(State::awaitingBody) || state == static_cast<int>(State::body);
}

}  // namespace

HttpSlots::HttpSlots(std::size_t maxConnections, std::uint64_t bodyBudget,
                     std::chrono::milliseconds stalledBody)
    : m_maxConnections(maxConnections), m_bodyBudget(bodyBudget), m_stalledBody(stalledBody) {}

bool HttpSlots::admit() {
    if (m_openConnections.fetch_add(1) < m_maxConnections) {
        return true;
    }
    m_openConnections.fetch_sub(1);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!evictLeastProgress()) {
        return false;
    }
    // The evicted connection's share of the count is the new one's now.
    return true;
}

void HttpSlots::add(const std::shared_ptr<Slot>& slot) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_slots.insert(slot);
}

void HttpSlots::remove(const std::shared_ptr<Slot>& slot) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_slots.erase(slot);
    }
    const int old = slot->state.exchange(static_cast<int>(State::evicted));
    if (old != static_cast<int>(State::evicted)) {
        m_openConnections.fetch_sub(1);
    }
    release(*slot);
}

bool HttpSlots::enter(Slot& slot, State state, Clock::time_point now) {
    int old = slot.state.load();
    do {
        if (old == static_cast<int>(State::evicted)) {
            return false;
        }
    } while (!slot.state.compare_exchange_weak(old, static_cast<int>(state)));
    progress(slot, now);
    return true;
}

void HttpSlots::progress(Slot& slot, Clock::time_point now) {
    slot.lastProgress.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

void HttpSlots::beginBody(Slot& slot, std::uint64_t expected, Clock::time_point now) {
    slot.bodyReceived.store(0, std::memory_order_relaxed);
    slot.bodyExpected.store(expected, std::memory_order_relaxed);
    slot.bodyStart.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

void HttpSlots::received(Slot& slot, std::uint64_t bytes) {
    slot.bodyReceived.store(bytes, std::memory_order_relaxed);
}

// Under the mutex: gives up the slot that made the least progress: one that holds its place for
// nothing and has been silent for the stall time, the one silent longest; else the body that
// would still need the longest; else one that holds its place for nothing and has been silent
// for less. A connection just opened whose head is on its way, or a head whose body is, is so
// not given up while a slow body could be.
bool HttpSlots::evictLeastProgress() {
    const Clock::time_point now = Clock::now();
    const Clock::rep stalledSince = (now - m_stalledBody).time_since_epoch().count();
    for (;;) {
        int victimState = static_cast<int>(State::body);
        Slot* victim = heldForNothing(stalledSince, victimState);
        if (victim == nullptr) {
            victimState = static_cast<int>(State::body);
            victim = slowestBody(now);
        }
        if (victim == nullptr) {
            victim = heldForNothing(std::numeric_limits<Clock::rep>::max(), victimState);
        }
        if (victim == nullptr) {
            return false;
        }
        if (evict(*victim, victimState)) {
            return true;
        }
        // It moved on meanwhile; look again.
    }
}

// Under the mutex: of the slots held for nothing and silent since `silentSince` or before, the
// one silent longest, and its state.
HttpSlots::Slot* HttpSlots::heldForNothing(Clock::rep silentSince, int& victimState) const {
    Slot* victim = nullptr;
    Clock::rep oldest = 0;
    for (const auto& slot : m_slots) {
        const int state = slot->state.load();
        const Clock::rep last = slot->lastProgress.load(std::memory_order_relaxed);
        if (holdsSlotForNothing(state) && last <= silentSince &&
            (victim == nullptr || last < oldest)) {
            victim = slot.get();
            victimState = state;
            oldest = last;
        }
    }
    return victim;
}

// Under the mutex: the body whose bytes still to come would take the longest at the rate its
// bytes have come so far.
HttpSlots::Slot* HttpSlots::slowestBody(Clock::time_point now) const {
    Slot* victim = nullptr;
    double longest = -1.0;
    const Clock::rep nowTicks = now.time_since_epoch().count();
    for (const auto& slot : m_slots) {
        if (slot->state.load() != static_cast<int>(State::body)) {
            continue;
        }
        const std::uint64_t received = slot->bodyReceived.load(std::memory_order_relaxed);
        const std::uint64_t expected = slot->bodyExpected.load(std::memory_order_relaxed);
        const Clock::rep elapsed =
            std::max<Clock::rep>(1, nowTicks - slot->bodyStart.load(std::memory_order_relaxed));
        const double toCome = expected > received ? static_cast<double>(expected - received) : 0.0;
        // Still to come over bytes per second (received / elapsed): the time it would need.
        const double needed =
            received == 0 ? std::numeric_limits<double>::infinity()
                          : toCome * static_cast<double>(elapsed) / static_cast<double>(received);
        if (needed > longest) {
            victim = slot.get();
            longest = needed;
        }
    }
    return victim;
}

bool HttpSlots::evict(Slot& slot, int from) {
    if (!slot.state.compare_exchange_strong(from, static_cast<int>(State::evicted))) {
        return false;
    }
    m_bodyBytes.fetch_sub(slot.charged.exchange(0));
    slot.evict();
    return true;
}

bool HttpSlots::charge(Slot& slot, std::uint64_t bytes, Clock::time_point now) {
    const auto tryTake = [&] {
        std::uint64_t used = m_bodyBytes.load();
        while (used <= m_bodyBudget && bytes <= m_bodyBudget - used) {
            if (m_bodyBytes.compare_exchange_weak(used, used + bytes)) {
                slot.charged.fetch_add(bytes);
                return true;
            }
        }
        return false;
    };
    if (tryTake()) {
        return true;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        evictStalledBodies(slot, bytes, now);
    }
    return tryTake();
}

// Under the mutex: gives up bodies without a byte for the stall time, the longest silent first,
// until `wanted` bytes fit.
void HttpSlots::evictStalledBodies(const Slot& keep, std::uint64_t wanted, Clock::time_point now) {
    const Clock::rep stalledSince = (now - m_stalledBody).time_since_epoch().count();
    std::vector<std::pair<Clock::rep, Slot*>> stalled;
    for (const auto& slot : m_slots) {
        const Clock::rep last = slot->lastProgress.load(std::memory_order_relaxed);
        if (slot.get() != &keep && receivesBody(slot->state.load()) && slot->charged.load() > 0 &&
            last <= stalledSince) {
            stalled.emplace_back(last, slot.get());
        }
    }
    std::sort(stalled.begin(), stalled.end());
    for (const auto& [last, slot] : stalled) {
        const std::uint64_t used = m_bodyBytes.load();
        if (used <= m_bodyBudget && wanted <= m_bodyBudget - used) {
            return;
        }
        int state = slot->state.load();
        if (receivesBody(state)) {
            evict(*slot, state);
        }
    }
}

void HttpSlots::release(Slot& slot) {
    // Most requests never reach the budget; they leave the shared count alone.
    if (slot.charged.load(std::memory_order_relaxed) != 0) {
        m_bodyBytes.fetch_sub(slot.charged.exchange(0));
    }
}

}  // namespace kvz::host
