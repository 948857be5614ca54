#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "host/log/LogRateBound.h"

namespace Poco {
class Logger;
}

namespace kvz::host {

// Standard output (descriptor 1) pointed at a pipe of the host's own, and a reader thread that
// writes each line printed to it (by the plugin module: its RPC client prints the reason of a
// failed header read, "End of file") as a warning of its own on the given logger, so that the
// line gets a time stamp, a priority and a source like every other. The lines are bounded like
// the plugin's link lines (LogRateBound: at most 10 in any minute; the next line written, or a
// line of its own once the minute has room again or at stop, says how many were left out). A line
// longer than kMaxLine is cut there and says how many bytes it lost.
//
// The reader drains the pipe whatever the bound does with the lines (it writes only the lines
// admitted, and drops the rest without waiting on anything), so a printing thread never waits on
// a full pipe for longer than the reader takes to read it; only standard error itself no longer
// taking lines would hold the reader up, as it holds up every logging thread. The reader holds at
// most kMaxLine bytes of a line and one read buffer. stop() flushes what the C and C++ streams
// hold, points descriptor 1 back at standard error (which closes the pipe's only writing end, so
// the reader sees the end of the pipe after the last line), gives the reader kDrainTime to read to
// that end and joins it; a last line without a line break is written too.
//
// The host keeps nothing of its own on descriptor 1: the bus replies go to the copy of the
// original standard output that BusWriter::take() made before, and its log to standard error.
//
// Owned by the Host; built after BusWriter::take() and before the module is loaded, stopped once
// the module is unloaded, on the Host's thread. The logger must outlive this object. The
// constructor throws std::system_error when the pipe cannot be made or the thread not started.
class StdoutCapture {
  public:
    static constexpr std::size_t kMaxLine = 4096;
    static constexpr std::chrono::milliseconds kDrainTime{1000};

    explicit StdoutCapture(Poco::Logger& log);
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    ~StdoutCapture();

    // Idempotent.
    void stop();

  private:
    void run();
    // Waits for the pipe at most one poll slice and reads it; false at its end, on an error, or
    // once stop() has stopped waiting for the end.
    bool readSome(char* buffer, std::size_t size);
    void take(const char* data, std::size_t size);
    void endLine();
    void write(const std::string& text);
    void writeLeftOut(std::size_t leftOut);
    void finish();

    Poco::Logger& m_log;
    int m_read = -1;
    bool m_stopped = false;  // the Host's thread only
    std::thread m_thread;

    // The reader thread only: the line being read, the bytes cut from it, the bound.
    std::string m_line;
    std::size_t m_cut = 0;
    LogRateBound m_bound;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_giveUp = false;
    bool m_done = false;
};

}  // namespace kvz::host
