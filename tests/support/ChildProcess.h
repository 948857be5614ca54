#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace kvz::test_support {

// A program started by a test as a separate process (fork and exec), with its standard input,
// output and error on pipes. Reader threads collect the output line by line, so a test can wait
// for a line that matches a pattern. The destructor stops the process by its id (SIGTERM, then
// SIGKILL if it is still there after a while) and reaps it, also when the test failed; and
// should the test process die without running destructors, the kernel kills the child (it is
// tied to the thread that started it, so start children from the test's main thread). Each child
// runs in a process group of its own, so signals to the test's group (a terminal's Ctrl-C, the
// kernel's waking of an orphaned group) do not reach it; its parent's death still ends it.
//
// Standard output may instead be left unread (its pipe is held open, never read), to show how a
// program copes with a reader that has stopped reading. Or, for load runs in which nothing should
// have to drain a pipe, standard input may come from /dev/null and standard output and error be
// appended to one log file (LogFile); the log's lines are then searched with waitForLogLine.
//
// Used by one thread; the reader threads are internal. The constructor throws std::system_error
// when the program cannot be started.
class ChildProcess {
  public:
    enum class Stream { out, err };
    enum class OutputMode { read, unread };

    // A line that matched, and its capture groups (groups[0] is the whole match).
    struct Match {
        std::string line;
        std::vector<std::string> groups;
    };

    // Where both output streams go instead of pipes.
    struct LogFile {
        std::string path;
    };

    ChildProcess(std::string path, std::vector<std::string> args,
                 OutputMode outputMode = OutputMode::read);
    ChildProcess(std::string path, std::vector<std::string> args, LogFile log);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return m_pid; }

    // The first line (collected so far or arriving within the timeout) that matches, or nothing.
    std::optional<Match> waitForLine(Stream stream, const std::regex& pattern,
                                     std::chrono::milliseconds timeout);
    // Like waitForLine, but only lines after the first `skip` lines of the stream count.
    std::optional<Match> waitForLineAfter(Stream stream, std::size_t skip,
                                          const std::regex& pattern,
                                          std::chrono::milliseconds timeout);
    std::size_t lineCount(Stream stream) const;
    std::vector<std::string> lines(Stream stream) const;
    // Both streams, for failure messages.
    std::string transcript() const;

    // With a log file: the first group (or the whole match, without groups) of the first log line
    // from byte `from` on that matches, waiting at most `timeout`; nothing when no line matched in
    // time or the process ended.
    std::optional<std::string> waitForLogLine(const std::regex& pattern,
                                              std::chrono::milliseconds timeout,
                                              std::size_t from = 0);
    // The log's size now, so that a later waitForLogLine can skip what was written before.
    std::size_t logSize() const;
    const std::string& logPath() const { return m_logPath; }

    void writeInput(const std::string& text);
    void closeInput();

    void signal(int signal);
    // The exit code (or 128 + signal number) once the process has ended within the timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    // Whether the process has not ended yet (reaps it when it has).
    bool running() { return !waitExit(std::chrono::milliseconds(0)); }
    // SIGTERM, then SIGKILL after the grace period; reaps the process and returns its exit code
    // (128 + the signal number when a signal ended it, -1 when it could not be reaped). Safe to
    // call twice.
    int stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  private:
    struct Output {
        std::vector<std::string> lines;
        std::string partial;
        bool closed = false;
    };

    // Forks and executes the program with the three descriptors as its standard streams.
    void start(std::vector<std::string>& args, int in, int out, int err);
    void read(int fd, Output& output);
    Output& output(Stream stream) { return stream == Stream::out ? m_out : m_err; }
    const Output& output(Stream stream) const { return stream == Stream::out ? m_out : m_err; }

    std::string m_path;
    std::string m_logPath;
    pid_t m_pid = -1;
    std::optional<int> m_status;
    int m_input = -1;
    int m_unreadOutput = -1;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Output m_out;
    Output m_err;
    std::thread m_outReader;
    std::thread m_errReader;
};

}  // namespace kvz::test_support
