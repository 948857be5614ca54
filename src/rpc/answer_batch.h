#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rpc/answer_relay.h"
#include "rpc/frame_header.h"

namespace kvz::rpc {

struct link_core;
struct parsed_frame;

// The answers that one read of the link brings, and how they reach their callers. As the reader
// splits a response frame off, take() claims its call from the pending table (an unknown id is
// dropped) and keeps the answer; publications are discarded whether or not they decode, since the
// client holds no subscriptions and the stream itself is intact. When the read is done, settle()
// on the I/O thread wakes one caller, the first whose caller waits in the link and so passes
// answers on, and leaves the others in the link's relay for it (answer_relay), so that the I/O
// thread is back at the socket after one wake-up however many came, and every other answer waits
// for that caller's wake-up only, which it needs anyway, rather than for a thread woken just to
// wake the others. When none of the read's callers passes answers on (they wait elsewhere), the
// I/O thread wakes them all. A caller that reads for itself wakes everyone of its read: it is
// alone in the link, so the others are callers that wait elsewhere, and it would otherwise go
// back to sleep on the socket with their answers in hand.
//
// Threads: take and settle on whichever thread holds the link's read token (see frame_reader.h),
// one at a time. Owned by frame_reader. Throws: take std::bad_alloc; settle nothing.
class answer_batch {
  public:
    explicit answer_batch(link_core& core) : core(core) {}
    answer_batch(const answer_batch&) = delete;
    answer_batch& operator=(const answer_batch&) = delete;

    void take(const parsed_frame& frame);
    // A frame whose body was read into a string of its own: a response goes to its caller at once.
    void take_large(const frame_header& header, std::string&& body);
    // Wakes the callers whose answers were taken; `own_call` is the reading caller's call (0: the
    // I/O thread reads).
    void settle(std::uint64_t own_call) noexcept;

  private:
    static void discard_publication(const char* body, std::size_t size);
    void fulfil_all() noexcept;

    link_core& core;
    std::vector<settled_call> settled;  // answers of the current read, in order
};

}  // namespace kvz::rpc
