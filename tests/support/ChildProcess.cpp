/*
 * Starts a program with fork and exec, and follows its output either through pipes or through a
 * log file. In pipe mode, reader threads split the bytes into lines under m_mutex and signal
 * m_changed, on which the line-waiting methods sleep; in log mode there are no threads and the
 * file is polled. The exit status is fetched once by waitExit and kept in m_status, which signal
 * and stop consult before they touch the process id. Teardown must stop the child before joining
 * the readers, since they run until their pipes end.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

extern char** environ;

namespace kvz::test_support {
namespace {

// Close-on-exec keeps these ends out of other programs started by the test. A stray copy of a
// write end would hold back the end of file that a reader waits for.
void makePipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe");
    }
}

}  // namespace

ChildProcess::ChildProcess(std::string path, std::vector<std::string> args, OutputMode outputMode)
    : m_path(std::move(path)) {
    int in[2], out[2], err[2];
    makePipe(in);
    makePipe(out);
    makePipe(err);
    // The destructor does not run when a constructor throws, so this process's own pipe ends have
    // to be closed here.
    try {
        start(args, in[0], out[1], err[1]);
    } catch (...) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        throw;
    }
    m_input = in[1];
    if (outputMode == OutputMode::unread) {
        // Kept open but not drained: once the pipe is full, the child's writes to standard output
        // block. No lines are collected and the stream is never marked closed, so waiting for a
        // line on it lasts the full timeout.
        m_unreadOutput = out[0];
    } else {
        m_outReader = std::thread([this, fd = out[0]] { read(fd, m_out); });
    }
    // Standard error is read in both output modes, so it cannot be what blocks the child.
    m_errReader = std::thread([this, fd = err[0]] { read(fd, m_err); });
}

ChildProcess::ChildProcess(std::string path, std::vector<std::string> args, LogFile log)
    : m_path(std::move(path)), m_logPath(std::move(log.path)) {
    // The child sees end of file at once. m_input stays -1 in this mode, which makes writeInput
    // and closeInput do nothing.
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        throw std::system_error(errno, std::generic_category(), "open /dev/null");
    }
    // Appending keeps what an earlier process wrote to the same log; take logSize before the start
    // to search only the new part.
    const int out = ::open(m_logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        // Saved because close may change errno.
        const int error = errno;
        ::close(in);
        throw std::system_error(error, std::generic_category(), "open " + m_logPath);
    }
    // A second descriptor for standard error lets start close each one separately. If duplicating
    // fails, both streams share `out`, and start then closes it just once.
    const int dup = ::fcntl(out, F_DUPFD_CLOEXEC, 0);
    start(args, in, out, dup < 0 ? out : dup);
}

// Closes the child's ends of the descriptors in this process, also when the fork fails.
void ChildProcess::start(std::vector<std::string>& args, int in, int out, int err) {
    // The argument array is built before the fork because allocating is not allowed in the child:
    // another thread may have held the allocator's lock at that moment. It points into m_path and
    // args, which must stay unchanged until exec.
    std::vector<char*> argv;
    argv.push_back(m_path.data());
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
        // Only async-signal-safe calls between fork and exec. The child is killed when the test
        // process dies without running its destructors (a sanitizer halting it, for one), so no
        // broker or host outlives a test program.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would ever come. The
        // changed parent id reveals that case, and the child leaves by itself.
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // A process group of its own, beside its parent's in the same session, is never orphaned.
        // The test runner's group may be (its parent gone), and the kernel wakes the stopped
        // members of an orphaned group with SIGHUP and SIGCONT whenever one of its processes
        // exits: a child that a test holds with SIGSTOP would be let go (and a broker would
        // reload).
        ::setpgid(0, 0);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Nothing else of the test's goes along: asio's sockets are not close-on-exec, and a
        // test's listening socket held by a child would accept connects after the test closed it
        // (and keep its port from being bound again).
        ::close_range(3, ~0U, 0);
        ::execve(m_path.c_str(), argv.data(), environ);
        ::_exit(127);
    }
    // Taken before the closes below, which could overwrite the reason for a failed fork.
    const int error = errno;
    ::close(in);
    ::close(out);
    if (err != out) {
        ::close(err);
    }
    if (m_pid < 0) {
        throw std::system_error(error, std::generic_category(), "fork for " + m_path);
    }
}

ChildProcess::~ChildProcess() {
    // The order matters. Ending the child closes its ends of the pipes, which gives the readers
    // their end of file; joining first could wait forever on a program that is still running.
    stop();
    closeInput();
    if (m_outReader.joinable()) {
        m_outReader.join();
    }
    if (m_errReader.joinable()) {
        m_errReader.join();
    }
    if (m_unreadOutput >= 0) {
        ::close(m_unreadOutput);
    }
}

void ChildProcess::read(int fd, Output& output) {
    std::array<char, 4096> chunk{};
    for (;;) {
        const ssize_t count = ::read(fd, chunk.data(), chunk.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // Locked only after the blocking read has returned, so a silent child does not keep other
        // methods from looking at the lines.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (count <= 0) {
            // A last line without a newline still counts as a line once the stream ends. Read
            // errors end the stream in the same way.
            if (!output.partial.empty()) {
                output.lines.push_back(output.partial);
            }
            output.closed = true;
            m_changed.notify_all();
            break;
        }
        output.partial.append(chunk.data(), static_cast<std::size_t>(count));
        // A chunk may hold several lines or only part of one. With "ab" left over and "c\nd"
        // arriving, "abc" becomes a line and "d" waits for the rest.
        for (auto end = output.partial.find('\n'); end != std::string::npos;
             end = output.partial.find('\n')) {
            output.lines.push_back(output.partial.substr(0, end));
            output.partial.erase(0, end + 1);
        }
        m_changed.notify_all();
    }
    ::close(fd);
}

std::optional<ChildProcess::Match> ChildProcess::waitForLine(Stream stream,
                                                             const std::regex& pattern,
                                                             std::chrono::milliseconds timeout) {
    return waitForLineAfter(stream, 0, pattern, timeout);
}

std::optional<ChildProcess::Match> ChildProcess::waitForLineAfter(
    Stream stream, std::size_t skip, const std::regex& pattern, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(m_mutex);
    // `next` survives the waits, so each line is tested once however often the thread wakes. A
    // `skip` beyond the current count simply waits for more lines.
    for (std::size_t next = skip;;) {
        const Output& out = output(stream);
        for (; next < out.lines.size(); ++next) {
            std::smatch match;
            if (std::regex_search(out.lines[next], match, pattern)) {
                Match result{out.lines[next], {}};
                for (const auto& group : match) {
                    // A group that took no part in the match becomes an empty string, so the group
                    // numbers stay in place.
                    result.groups.push_back(group.str());
                }
                return result;
            }
        }
        // Checked after the scan, so lines that arrived with the end of the stream or just before
        // the deadline are still tested.
        if (out.closed || std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        m_changed.wait_until(lock, deadline);
    }
}

std::size_t ChildProcess::lineCount(Stream stream) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return output(stream).lines.size();
}

std::vector<std::string> ChildProcess::lines(Stream stream) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return output(stream).lines;
}

std::string ChildProcess::transcript() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::ostringstream text;
    text << "--- " << m_path << " (pid " << m_pid << ") standard output:\n";
    // Only finished lines are shown; text still waiting for its newline is in `partial` and is
    // left out.
    for (const auto& line : m_out.lines) {
        text << line << '\n';
    }
    text << "--- standard error:\n";
    for (const auto& line : m_err.lines) {
        text << line << '\n';
    }
    return text.str();
}

std::optional<std::string> ChildProcess::waitForLogLine(const std::regex& pattern,
                                                        std::chrono::milliseconds timeout,
                                                        std::size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Opened anew and searched from `from` in every round, so growth of the file is seen
        // without keeping a position.
        std::ifstream log(m_logPath);
        log.seekg(static_cast<std::streamoff>(from));
        std::string line;
        std::smatch match;
        while (std::getline(log, line)) {
            if (std::regex_search(line, match, pattern)) {
                // With the pattern "port (\d+)" and the line "port 8080", the result is "8080";
                // without the group it is the whole match.
                return match.size() > 1 ? match[1].str() : match[0].str();
            }
        }
        if (!running() || std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::size_t ChildProcess::logSize() const {
    struct stat info {};
    // A log that cannot be examined counts as empty, so a search from this position starts at the
    // beginning.
    return ::stat(m_logPath.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
}

void ChildProcess::writeInput(const std::string& text) {
    std::size_t done = 0;
    // A pipe may take only part of the text, so the loop continues from `done`. After closeInput
    // nothing is written and no error is raised.
    while (m_input >= 0 && done < text.size()) {
        const ssize_t count = ::write(m_input, text.data() + done, text.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            throw std::system_error(errno, std::generic_category(), "write to child");
        }
        done += static_cast<std::size_t>(count);
    }
}

void ChildProcess::closeInput() {
    if (m_input >= 0) {
        ::close(m_input);
        m_input = -1;
    }
}

void ChildProcess::signal(int signal) {
    // Once the child is reaped the system may give its id to another process, so a known status
    // blocks further signals. Until then the id stays reserved, even if the child has already
    // ended.
    if (!m_status && m_pid > 0) {
        ::kill(m_pid, signal);
    }
}

std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_status) {
        int status = 0;
        // Does not block, so the deadline can be checked every 10 ms. A timeout of 0 makes a
        // single attempt, which is how running() uses it.
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            // An exit with code 3 gives 3, and a death by SIGKILL (9) gives 137. A program that
            // could not be executed shows up as 127, not as an exception from the constructor.
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return m_status;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (!m_status && m_pid > 0) {
        signal(SIGTERM);
        if (!waitExit(grace)) {
            signal(SIGKILL);
            // SIGKILL cannot be caught, but the process still has to be reaped; this wait is
            // bounded too, so that teardown cannot hang.
            waitExit(std::chrono::seconds(10));
        }
    }
    return m_status.value_or(-1);
}

}  // namespace kvz::test_support
