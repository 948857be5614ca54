#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rpc/answer_courier.h"
#include "rpc/frame_header.h"

namespace kvz::rpc {

struct link_core;
struct parsed_frame;

// The answers that one read of the link brings, and how they reach their callers. As the reader
// splits a response frame off, take() claims its call from the pending table (an unknown id is
// dropped) and keeps the answer; publications are discarded whether or not they decode, since the
// client holds no subscriptions and the stream itself is intact. When the read is done, settle()
// wakes the first caller on the reading thread and hands the others to the courier, so that the
// reading thread is back at the socket after one wake-up however many came. A reading caller's own
// answer is never left to the courier: the caller looks at its future between reads and would
// otherwise go back to sleep on the socket with its answer in hand.
//
// Threads: take and settle on whichever thread holds the link's read token (see frame_reader.h),
// one at a time; stop_courier on the owner after the I/O thread ended. Owned by frame_reader.
// Throws: the constructor std::system_error (the courier's thread) or std::bad_alloc; take
// std::bad_alloc; settle nothing.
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
    void stop_courier() { courier.stop(); }

  private:
    static void discard_publication(const char* body, std::size_t size);

    link_core& core;
    std::vector<settled_call> settled;  // answers of the current read, in order
    answer_courier courier;
};

}  // namespace kvz::rpc
