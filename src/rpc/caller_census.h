#pragma once

#include <atomic>

namespace kvz::rpc {

// The callers inside the link, and the one place that decides whether a caller is alone there.
//
// A caller is counted from the moment it opens a call until it stops waiting for the result
// (invoke), or until its frame is queued (invoke_async, whose caller waits elsewhere), or until,
// having read for itself, it gave the socket back to the I/O thread because another caller came in
// (it then waits on its future, as a caller of invoke_async does). A caller is
// alone while nobody else is counted: then nothing else goes over the link but its own call, so it
// writes its own frame and reads its own answer off the socket (see rpc_link.h). Of the callers
// that are counted, those that wait on their futures are counted once more: while there are any,
// the I/O thread is the one that reads their answers, and it polls before it sleeps; the first of
// them polls its future before it sleeps (poll_policy).
//
// Threads: any. Each count is a hint that decides who does the work, never whether it is done (a
// caller that is wrongly thought alone only does what the I/O thread would). The callers' count is
// sequentially consistent all the same, with the read token (see frame_reader::read_for_caller):
// a caller that enters while another reads for itself either wakes it or is seen by it. Owned by
// the link's shared state; a ticket must not outlive it. Throws nothing.
class caller_census {
  public:
    // One caller counted; moves, never copies.
    class ticket {
      public:
        ticket() = default;
        explicit ticket(caller_census* census) : census(census) {}
        ticket(ticket&& other) noexcept : census(other.census) { other.census = nullptr; }
        ticket& operator=(ticket&& other) noexcept;
        ticket(const ticket&) = delete;
        ticket& operator=(const ticket&) = delete;
        ~ticket() { release(); }
        void release() noexcept;

      private:
        caller_census* census = nullptr;
    };

    // Counts a caller waiting on its future while it lives. The first of them (nobody else waited
    // on a future when it began) is the one that may poll before it sleeps (see poll_policy).
    class future_wait {
      public:
        explicit future_wait(caller_census& census)
            : census(census),
              first_waiter(census.future_waiters.fetch_add(1, std::memory_order_relaxed) == 0) {}
        ~future_wait() { census.future_waiters.fetch_sub(1, std::memory_order_relaxed); }
        future_wait(const future_wait&) = delete;
        future_wait& operator=(const future_wait&) = delete;

        bool first() const noexcept { return first_waiter; }

      private:
        caller_census& census;
        const bool first_waiter;
    };

    caller_census() = default;
    caller_census(const caller_census&) = delete;
    caller_census& operator=(const caller_census&) = delete;

    ticket enter() noexcept {
        callers.fetch_add(1);
        return ticket(this);
    }

    // Whether the caller asking (who holds a ticket) is the only one inside.
    bool alone() const noexcept { return callers.load() == 1; }

    // Whether some caller waits on its future for the I/O thread to hand it its answer.
    bool futures_awaited() const noexcept {
        return future_waiters.load(std::memory_order_relaxed) > 0;
    }

  private:
    std::atomic<int> callers{0};
    std::atomic<int> future_waiters{0};
};

}  // namespace kvz::rpc
