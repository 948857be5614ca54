#pragma once

#include <climits>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace Poco {
class Logger;
}

namespace kvz::host {

// The plugin's message sender under --bus-stdin: writes each text as one line to the process's
// original standard output. take() duplicates descriptor 1 and then points descriptor 1 at
// standard error, so that whatever else the process (or a loaded module) prints lands on standard
// error and only bus messages reach standard output.
//
// A sender never waits for whoever reads standard output: writeLine only queues the line, and a
// writer thread of its own writes the queue out, waiting with poll() until the output takes more
// and handing it at most kChunkBytes at a time (what a pipe with room takes without blocking).
// At most kMaxQueuedBytes wait; a line that does not fit is dropped with an error on the log, and
// so is a line the output refuses. When the writer goes, it has kFlushTime to write what is still
// queued; what is left then is dropped with one error line, so a reader that has stopped reading
// cannot hold up the host's exit.
//
// Owned by the Host and shared with the plugin's sender function (std::shared_ptr). writeLine may
// be called from any thread; lines never interleave. The writer thread logs through the given
// logger, which must outlive this object. take() throws std::system_error when the descriptors
// cannot be duplicated; the constructor throws std::system_error when the thread cannot start;
// writeLine throws only std::bad_alloc.
class BusWriter {
  public:
    static constexpr std::size_t kMaxQueuedBytes = 16u * 1024u * 1024u;
    static constexpr std::chrono::milliseconds kFlushTime{500};
    static constexpr std::size_t kChunkBytes = PIPE_BUF;

    static int take();

    // Takes ownership of the descriptor; logs to the host's logger unless given another.
    explicit BusWriter(int fd);
    BusWriter(int fd, Poco::Logger& log);
    BusWriter(const BusWriter&) = delete;
    BusWriter& operator=(const BusWriter&) = delete;
    // Gives the writer kFlushTime to write the queue out, then closes the descriptor.
    ~BusWriter();

    void writeLine(const std::string& text);

  private:
    using Clock = std::chrono::steady_clock;

    void run();
    // Writes the line out; false (with the reason) when it could not be written whole.
    bool writeOut(const std::string& line, std::string& reason);
    // Waits until the output takes more, at most one poll slice; false once the flush time at
    // stop has run out.
    bool waitWritable(std::string& reason);
    void dropRestAtStop();

    Poco::Logger& m_log;
    const int m_fd;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::string> m_lines;  // with their line breaks
    std::size_t m_bytes = 0;
    bool m_stopping = false;
    Clock::time_point m_flushDeadline;
    std::thread m_thread;
};

}  // namespace kvz::host
