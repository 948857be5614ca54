#include "host/bus/BusReader.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "host/log/MessageSummary.h"

namespace kvz::host {

BusReader::BusReader(int fd, Handler handler, Poco::Logger& log)
    : m_fd(fd), m_handler(std::move(handler)), m_log(log) {
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "bus wake-up pipe");
    }
}

BusReader::~BusReader() {
    stop();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void BusReader::start() {
    if (!m_thread.joinable()) {
        m_thread = std::thread([this] { runGuarded(); });
    }
}

void BusReader::stop() {
    if (m_thread.joinable()) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = ::write(m_wake[1], &byte, 1);
        m_thread.join();
    }
}

bool BusReader::waitForInput() {
    std::array<pollfd, 2> fds{{{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}}};
    for (;;) {
        const int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0 && fds[1].revents == 0;
    }
}

void BusReader::runGuarded() {
    try {
        run();
    } catch (const std::exception& e) {
        // Only an allocation can fail outside a message's own handling.
        try {
            m_log.error("bus input no longer read: %s", std::string(e.what()));
        } catch (...) {
            // Not even the log line could be made.
        }
    }
}

void BusReader::run() {
    std::string pending;
    bool overlong = false;
    std::array<char, 64 * 1024> chunk{};
    while (waitForInput()) {
        const ssize_t count = ::read(m_fd, chunk.data(), chunk.size());
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        // What was pending holds no line break, so only the new bytes need scanning.
        const std::size_t appendedAt = pending.size();
        pending.append(chunk.data(), static_cast<std::size_t>(count));
        std::size_t begin = 0;
        for (auto end = pending.find('\n', appendedAt); end != std::string::npos;
             end = pending.find('\n', begin)) {
            if (!overlong) {
                handleLine(pending.substr(begin, end - begin));
            }
            overlong = false;
            begin = end + 1;
        }
        pending.erase(0, begin);
        if (pending.size() > kMaxLine) {
            m_log.error("bus message failed: line longer than %z bytes dropped", kMaxLine);
            pending.clear();
            overlong = true;
        }
    }
    if (!pending.empty() && !overlong) {
        handleLine(pending);
    }
    m_log.information("bus input ended");
}

void BusReader::handleLine(std::string line) {
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.find_first_not_of(" \t") == std::string::npos) {
        return;
    }
    try {
        m_handler(line);
    } catch (const Poco::Exception& e) {
        m_log.error("bus message failed: %s%s", e.displayText(), MessageSummary::ofText(line));
    } catch (const std::exception& e) {
        m_log.error("bus message failed: %s%s", std::string(e.what()),
                    MessageSummary::ofText(line));
    } catch (...) {
        m_log.error("bus message failed: unknown exception%s", MessageSummary::ofText(line));
    }
}

}  // namespace kvz::host
