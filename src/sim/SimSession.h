#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "sim/InputAllocator.h"
#include "sim/SimStrand.h"

namespace kvz::rpc {
struct parsed_frame;
}

namespace kvz::sim {

class FrameResponder;
class UsageGauges;

// One client connection of the simulator: reads frames, answers each call in the order received,
// ignores heartbeats, and closes the connection on a frame it cannot delimit. A connection that its
// client reset before it was served (in the listen backlog) is closed without being read.
//
// Bounded (see SimLimits.h): an idle connection holds no input buffer; received bytes are read
// into a buffer of the I/O thread and only the part of a frame that is still incomplete is kept,
// never more than one whole frame, and beyond a small amount only with a share of an allowance
// common to all connections; while more than a bound of answers waits to be written, no
// further calls are handled and nothing more is read, so the client's sends back up into TCP.
// A connection handles a bounded number of frames in a row, then lets the others have a turn.
//
// Owned by the completion handlers in flight (shared_from_this); the server keeps only a weak
// reference to close it on stop. Every step runs on the socket's strand; start and close may be
// called from any thread and post onto it. Nothing throws out of a handler: I/O errors close the
// connection; an exception while answering one call is logged and answered with code 9; any other
// exception in a step is logged and closes the connection.
class SimSession : public std::enable_shared_from_this<SimSession> {
  public:
    // `responder` and `gauges` must outlive the session.
    SimSession(SimSocket socket, const FrameResponder& responder, UsageGauges& gauges);
    ~SimSession();
    SimSession(const SimSession&) = delete;
    SimSession& operator=(const SimSession&) = delete;

    void start();
    void close();

    // Sets up the calling I/O thread's read buffer ahead of its first read. Throws std::bad_alloc.
    static void prepareThread();

  private:
    bool resetByClient();
    void awaitInput();
    void onReadable(std::error_code error);
    void readInput();
    std::size_t handleFrames(const char* data, std::size_t size);  // the bytes it used
    void answer(const rpc::parsed_frame& frame);
    std::size_t inputLimit() const;
    void keepInput(const char* data, std::size_t size);
    void handleKeptInput();
    void releaseInput();
    bool takeShare(std::size_t bytes);
    void returnShare() noexcept;
    void awaitShare();
    void countInput();
    void queue(std::string frame);
    void doWrite();
    void onWrite(std::error_code error);
    void goOn();
    void nextTurn();
    void fail(const char* what, const std::exception& e) noexcept;  // logs, closes
    void shutdown() noexcept;

    SimSocket m_socket;
    SimTimer m_sharePause;  // while no share of the common input allowance is left
    const FrameResponder& m_responder;
    UsageGauges& m_gauges;

    // Received bytes not yet handled: an incomplete frame, or whole frames held back while
    // answers wait. Empty, and without capacity, whenever everything received has been handled.
    std::vector<char, InputAllocator> m_input;
    std::size_t m_inputCounted = 0;  // m_input's capacity as the gauges have it
    std::size_t m_share = 0;         // of the common input allowance, for the frame in progress
    bool m_waiting = false;          // a wait for input is in flight
    bool m_turnOver = false;         // the last turn left whole frames to handle
    bool m_turnPending = false;      // the next turn is queued

    std::deque<std::string> m_output;  // whole response frames, oldest first
    std::size_t m_writing = 0;         // how many of the oldest are in the write in flight
    std::size_t m_queuedBytes = 0;
    bool m_ending = false;  // no more reading; close once the queued answers are written
};

}  // namespace kvz::sim
