#pragma once

#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace kvz::sim {

class FrameResponder;

// One client connection of the simulator: reads frames, answers each call in the order received,
// ignores heartbeats, and closes the connection on a frame it cannot delimit.
//
// Owned by the completion handlers in flight (shared_from_this); the server keeps only a weak
// reference to close it on stop. Every step runs on the socket's strand; start and close may be
// called from any thread and post onto it. Nothing throws out of a handler: I/O errors close the
// connection.
class SimSession : public std::enable_shared_from_this<SimSession> {
  public:
    SimSession(asio::ip::tcp::socket socket, const FrameResponder& responder);
    SimSession(const SimSession&) = delete;
    SimSession& operator=(const SimSession&) = delete;

    void start();
    void close();

  private:
    void doRead();
    void onRead(std::error_code error, std::size_t bytes);
    bool handleFrames();  // false when the connection must end
    void queue(std::string frame);
    void doWrite();
    void onWrite(std::error_code error);
    void shutdown();

    asio::ip::tcp::socket m_socket;
    const FrameResponder& m_responder;

    std::vector<char> m_input;  // received bytes; the first m_filled are valid
    std::size_t m_filled = 0;
    bool m_reading = false;

    std::deque<std::string> m_output;  // whole response frames, oldest first
    std::size_t m_writing = 0;         // how many of the oldest are in the write in flight
    std::size_t m_queuedBytes = 0;
    bool m_ending = false;  // no more reading; close once the queued answers are written
};

}  // namespace kvz::sim
