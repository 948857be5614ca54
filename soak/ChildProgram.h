#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace kvz::soak {

// A program run by the soak as a separate process (posix_spawn), with standard input from
// /dev/null and standard output and error appended to one log file, so that nothing has to drain
// a pipe while the load runs. The destructor stops the process by its id (SIGTERM, then SIGKILL
// after a grace period) and reaps it.
//
// Used by one thread. The constructor throws std::system_error when the program cannot start.
class ChildProgram {
  public:
    ChildProgram(const std::string& path, const std::vector<std::string>& args,
                 const std::string& logPath);
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;
    ~ChildProgram();

    pid_t pid() const { return m_pid; }
    const std::string& logPath() const { return m_logPath; }

    // The first group of the first log line (from byte `from` on) that matches, waiting at most
    // `timeout`; nothing when no line matched in time or the process ended.
    std::optional<std::string> waitForLine(const std::regex& pattern,
                                           std::chrono::milliseconds timeout, std::size_t from = 0);
    // The log's size now, so a later waitForLine can skip what was written before.
    std::size_t logSize() const;

    // Whether the process has not ended yet (reaps it when it has).
    bool running() { return !reap(false); }

    // SIGTERM, then SIGKILL after the grace period; reaps the process and returns its exit code
    // (128 + the signal number when a signal ended it). Safe to call twice.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  private:
    bool reap(bool wait);

    std::string m_logPath;
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

}  // namespace kvz::soak
