/*
 * Starts a child process, searches its log for lines, and ends it while keeping its exit status.
 * The log file is the one channel back from the child, so waitForLine polls that file. The waiting
 * and stopping code goes through reap, which stores the status in m_status the first time waitpid
 * delivers it. Later calls answer from that stored value and leave the process id alone.
 */
#include "ChildProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace kvz::soak {

ChildProgram::ChildProgram(const std::string& path, const std::vector<std::string>& args,
                           const std::string& logPath)
    : m_logPath(logPath) {
    std::vector<std::string> all{path};
    // argv will point into these strings, so the list must be complete before the pointers are
    // taken and stay unchanged until posix_spawn returns.
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The actions run in the order added: standard error copies the log descriptor that the
    // previous action opened as standard output.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int error = posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself and does not report through errno.
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "cannot start " + path);
    }
}

ChildProgram::~ChildProgram() {
    stop(std::chrono::seconds(5));
}

std::size_t ChildProgram::logSize() const {
    struct stat info {};
    return ::stat(m_logPath.c_str(), &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
}

std::optional<std::string> ChildProgram::waitForLine(const std::regex& pattern,
                                                     std::chrono::milliseconds timeout,
                                                     std::size_t from) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::ifstream log(m_logPath);
        log.seekg(static_cast<std::streamoff>(from));
        std::string line;
        std::smatch match;
        while (std::getline(log, line)) {
            if (std::regex_search(line, match, pattern)) {
                // A pattern without a group yields the whole match.
                return match.size() > 1 ? match[1].str() : match[0].str();
            }
        }
        // Checked after the search, so the log is read at least once even with a zero timeout or
        // an ended process.
        if (reap(false) || std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool ChildProgram::reap(bool wait) {
    if (m_status) {
        return true;
    }
    int status = 0;
    const pid_t done = ::waitpid(m_pid, &status, wait ? 0 : WNOHANG);
    // With WNOHANG, waitpid returns 0 while the child still runs.
    if (done != m_pid) {
        return false;
    }
    // Exit code 3 stays 3; an end by SIGKILL (9) gives 137.
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

int ChildProgram::stop(std::chrono::milliseconds grace) {
    // kill with an id of 0 or below would signal a whole group of processes.
    if (m_pid <= 0) {
        return -1;
    }
    if (!reap(false)) {
        ::kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (!reap(false) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!reap(false)) {
            ::kill(m_pid, SIGKILL);
            reap(true);
        }
    }
    return *m_status;
}

}  // namespace kvz::soak
