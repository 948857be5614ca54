#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvz::test_support {

// A datagram socket of the test's own in a fresh folder, for NOTIFY_SOCKET: what a service
// manager receives from the program it started. Used by one test thread; the constructor throws
// std::runtime_error when the socket cannot be made.
class NotifySocket {
  public:
    NotifySocket() {
        std::array<char, 32> dir{};
        std::strcpy(dir.data(), "/tmp/mrp-notify-XXXXXX");
        if (::mkdtemp(dir.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_dir = dir.data();
        m_path = m_dir + "/notify";
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, m_path.c_str());
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("notify socket: " + std::string(std::strerror(errno)));
        }
    }
    ~NotifySocket() {
        ::close(m_fd);
        ::unlink(m_path.c_str());
        ::rmdir(m_dir.c_str());
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& path() const { return m_path; }

    // The next notification, or nothing when none came in time.
    std::optional<std::string> next(std::chrono::milliseconds timeout) {
        pollfd in{m_fd, POLLIN, 0};
        if (::poll(&in, 1, static_cast<int>(timeout.count())) != 1) {
            return std::nullopt;
        }
        std::array<char, 4096> buffer{};
        const ssize_t size = ::recv(m_fd, buffer.data(), buffer.size(), 0);
        if (size < 0) {
            return std::nullopt;
        }
        return std::string(buffer.data(), static_cast<std::size_t>(size));
    }

    // The next notification that is not a STATUS= line (READY=1, STOPPING=1); the STATUS= lines
    // before it are kept in statuses().
    std::optional<std::string> nextState(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto message = next(std::max(left, std::chrono::milliseconds(0)));
            if (!message || message->rfind("STATUS=", 0) != 0) {
                return message;
            }
            m_statuses.push_back(message->substr(7));
        }
    }

    // The next STATUS= text that matches `wanted` (by std::string::find), skipping others.
    std::optional<std::string> nextStatus(const std::string& wanted,
                                          std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto message = next(std::max(left, std::chrono::milliseconds(0)));
            if (!message) {
                return message;
            }
            if (message->rfind("STATUS=", 0) == 0) {
                m_statuses.push_back(message->substr(7));
                if (m_statuses.back().find(wanted) != std::string::npos) {
                    return m_statuses.back();
                }
            }
        }
    }

    const std::vector<std::string>& statuses() const { return m_statuses; }

  private:
    std::string m_dir;
    std::string m_path;
    int m_fd = -1;
    std::vector<std::string> m_statuses;
};

}  // namespace kvz::test_support
