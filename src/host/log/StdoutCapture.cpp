#include "host/log/StdoutCapture.h"

#include <Poco/Logger.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>

namespace kvz::host {
namespace {

// How long one wait for the pipe lasts before the reader looks at stop() and the bound again.
constexpr int kPollSliceMs = 100;
constexpr std::size_t kReadChunk = 64u * 1024u;

void flushStreams() {
    std::cout.flush();
    std::fflush(stdout);
}

}  // namespace

StdoutCapture::StdoutCapture(Poco::Logger& log) : m_log(log) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe for standard output");
    }
    flushStreams();
    // Lines printed without a flush still reach the reader line by line (this takes only while
    // nothing has been printed to stdout yet, as in the host, where only --help and --version
    // print there, and then no Host is made).
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const bool redirected = ::dup2(fds[1], STDOUT_FILENO) >= 0;
    const int error = errno;
    ::close(fds[1]);
    m_read = fds[0];
    if (!redirected) {
        ::close(m_read);
        throw std::system_error(error, std::generic_category(), "redirect standard output");
    }
    try {
        m_thread = std::thread([this] { run(); });
    } catch (...) {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        ::close(m_read);
        throw;
    }
}

StdoutCapture::~StdoutCapture() {
    stop();
}

void StdoutCapture::stop() {
    if (m_stopped) {
        return;
    }
    m_stopped = true;
    flushStreams();
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Someone else holding a copy of the writing end would keep the pipe open for good.
        if (!m_changed.wait_for(lock, kDrainTime, [this] { return m_done; })) {
            m_giveUp = true;
        }
    }
    m_thread.join();
    ::close(m_read);
}

void StdoutCapture::run() {
    std::array<char, kReadChunk> buffer{};
    while (readSome(buffer.data(), buffer.size())) {
    }
    finish();
}

bool StdoutCapture::readSome(char* buffer, std::size_t size) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_giveUp) {
            return false;
        }
    }
    pollfd input{m_read, POLLIN, 0};
    const int ready = ::poll(&input, 1, kPollSliceMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
        writeLeftOut(m_bound.admitSummary());
        return true;
    }
    if (ready < 0) {
        return false;
    }
    const ssize_t count = ::read(m_read, buffer, size);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
        return true;
    }
    if (count <= 0) {
        return false;
    }
    take(buffer, static_cast<std::size_t>(count));
    return true;
}

void StdoutCapture::take(const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            endLine();
        } else if (m_line.size() < kMaxLine) {
            m_line += data[i];
        } else {
            ++m_cut;
        }
    }
}

void StdoutCapture::endLine() {
    std::string text = std::move(m_line);
    if (m_cut > 0) {
        text += "... (line cut, " + std::to_string(m_cut) + " bytes left out)";
    }
    m_line.clear();
    m_cut = 0;
    write(text);
}

void StdoutCapture::write(const std::string& text) {
    const LogRateBound::Admission admission = m_bound.admit();
    if (admission.write) {
        m_log.warning(text + LogRateBound::leftOutNote(admission.leftOut));
    }
}

void StdoutCapture::writeLeftOut(std::size_t leftOut) {
    if (leftOut > 0) {
        m_log.warning("lines left out since the last one: " + std::to_string(leftOut));
    }
}

// At the end of the pipe: the last line even without its line break, and the count of the lines
// that no written line has reported.
void StdoutCapture::finish() {
    if (!m_line.empty() || m_cut > 0) {
        endLine();
    }
    writeLeftOut(m_bound.takeLeftOut());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
    }
    m_changed.notify_all();
}

}  // namespace kvz::host
