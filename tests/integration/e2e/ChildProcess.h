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

namespace kvz::e2e {

// A program started by a test as a separate process (fork and exec), with its standard input,
// output and error on pipes. Reader threads collect the output line by line, so a test can wait
// for a line that matches a pattern. The destructor stops the process by its id (SIGTERM, then
// SIGKILL if it is still there after a while) and reaps it, also when the test failed; and
// should the test process die without running destructors, the kernel kills the child (it is
// tied to the thread that started it, so start children from the test's main thread).
//
// Standard output may instead be left unread (its pipe is held open, never read), to show how a
// program copes with a reader that has stopped reading.
//
// Used by one test thread; the reader threads are internal. The constructor throws
// std::system_error when the program cannot be started.
class ChildProcess {
  public:
    enum class Stream { out, err };
    enum class OutputMode { read, unread };

    // A line that matched, and its capture groups (groups[0] is the whole match).
    struct Match {
        std::string line;
        std::vector<std::string> groups;
    };

    ChildProcess(std::string path, std::vector<std::string> args,
                 OutputMode outputMode = OutputMode::read);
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

    void writeInput(const std::string& text);
    void closeInput();

    void signal(int signal);
    // The exit code (or 128 + signal number) once the process has ended within the timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout);
    // SIGTERM, then SIGKILL after the grace period; reaps the process. Safe to call twice.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

  private:
    struct Output {
        std::vector<std::string> lines;
        std::string partial;
        bool closed = false;
    };

    void read(int fd, Output& output);
    Output& output(Stream stream) { return stream == Stream::out ? m_out : m_err; }
    const Output& output(Stream stream) const { return stream == Stream::out ? m_out : m_err; }

    std::string m_path;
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

}  // namespace kvz::e2e
