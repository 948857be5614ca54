#include "host/bus/BusWriter.h"

#include <Poco/Logger.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <system_error>

namespace kvz::host {
namespace {

// How long one wait for the output lasts before the writer looks at the flush deadline again.
constexpr std::chrono::milliseconds kPollSlice{100};

}  // namespace

int BusWriter::take() {
    std::cout.flush();
    std::fflush(stdout);
    const int copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
        throw std::system_error(errno, std::generic_category(), "duplicate standard output");
    }
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        const int error = errno;
        ::close(copy);
        throw std::system_error(error, std::generic_category(), "redirect standard output");
    }
    return copy;
}

BusWriter::BusWriter(int fd) : BusWriter(fd, Poco::Logger::get("host/Bus")) {}

BusWriter::BusWriter(int fd, Poco::Logger& log) : m_log(log), m_fd(fd) {
    try {
        m_thread = std::thread([this] { run(); });
    } catch (...) {
        ::close(m_fd);
        throw;
    }
}

BusWriter::~BusWriter() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_flushDeadline = Clock::now() + kFlushTime;
    }
    m_ready.notify_all();
    m_thread.join();
    ::close(m_fd);
}

void BusWriter::writeLine(const std::string& text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopping && line.size() <= kMaxQueuedBytes - m_bytes) {
            m_bytes += line.size();
            m_lines.push_back(std::move(line));
            m_ready.notify_one();
            return;
        }
    }
    m_log.error("bus reply of %z bytes dropped: more than %z bytes wait for standard output",
                line.size(), kMaxQueuedBytes);
}

void BusWriter::run() {
    for (;;) {
        std::string line;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_ready.wait(lock, [this] { return m_stopping || !m_lines.empty(); });
            if (m_lines.empty()) {
                return;
            }
            line = std::move(m_lines.front());
            m_lines.pop_front();
        }
        std::string reason;
        const bool written = writeOut(line, reason);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bytes -= line.size();
        }
        if (!written) {
            m_log.error("bus reply of %z bytes dropped: %s", line.size(), reason);
            dropRestAtStop();
        }
    }
}

bool BusWriter::writeOut(const std::string& line, std::string& reason) {
    for (std::size_t done = 0; done < line.size();) {
        if (!waitWritable(reason)) {
            return false;
        }
        const std::size_t chunk = std::min(kChunkBytes, line.size() - done);
        const ssize_t count = ::write(m_fd, line.data() + done, chunk);
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (count < 0) {
            reason = "standard output failed: " + std::string(std::strerror(errno));
            return false;
        }
        done += static_cast<std::size_t>(count);
    }
    return true;
}

bool BusWriter::waitWritable(std::string& reason) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping && Clock::now() >= m_flushDeadline) {
                reason = "standard output was not read while the host stopped";
                return false;
            }
        }
        pollfd output{m_fd, POLLOUT, 0};
        const int ready = ::poll(&output, 1, static_cast<int>(kPollSlice.count()));
        if (ready > 0) {
            // An error or hang-up shows in the write that follows.
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            reason = "standard output failed: " + std::string(std::strerror(errno));
            return false;
        }
    }
}

// At stop, once a line could not be written in the flush time: whatever still waits goes, with one
// line for all of it.
void BusWriter::dropRestAtStop() {
    std::size_t lines = 0;
    std::size_t bytes = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_stopping) {
            return;
        }
        lines = m_lines.size();
        for (const auto& line : m_lines) {
            bytes += line.size();
        }
        m_lines.clear();
        m_bytes -= bytes;
    }
    if (lines > 0) {
        m_log.error(
            "%z more bus replies (%z bytes) dropped: standard output was not read while "
            "the host stopped",
            lines, bytes);
    }
}

}  // namespace kvz::host
