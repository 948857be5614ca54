/*
 * Accepts TCP connections on a thread of its own, discards what they send and counts how many were
 * opened and closed. The thread sleeps in poll() and owns the connection list, sharing only the
 * two counters with the waiting methods, under a mutex. A byte in the wake pipe ends it.
 */
#include "e2e/SilentPeer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "support/loopback_port.h"

namespace kvz::test_support {

SilentPeer::SilentPeer() {
    std::uint16_t port = 0;
    m_listener = loopbackListener(16, port);
    m_port = port;
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        // Saved first because close() may change errno. The destructor does not run after a
        // throwing constructor, so the listener is closed by hand.
        const int error = errno;
        ::close(m_listener);
        throw std::system_error(error, std::generic_category(), "silent peer");
    }
    // Started last, since run() uses the listener and the pipe straight away.
    m_thread = std::thread([this] { run(); });
}

SilentPeer::~SilentPeer() {
    const char byte = 0;
    [[maybe_unused]] const ssize_t written = ::write(m_wake[1], &byte, 1);
    // The descriptors may be closed only after the thread has stopped polling them.
    m_thread.join();
    ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void SilentPeer::run() {
    // Slots 0 and 1 stay fixed; connections begin at index 2.
    std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
    char sink[4096];
    while (::poll(fds.data(), fds.size(), -1) >= 0 && fds[0].revents == 0) {
        if (fds[1].revents & POLLIN) {
            const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                fds.push_back({connection, POLLIN, 0});
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_accepted;
                m_changed.notify_all();
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            // Reading only after poll() reported something keeps read() from blocking. End of
            // stream (0) and an error (negative) both count as closed.
            if (fds[i].revents != 0 && ::read(fds[i].fd, sink, sizeof(sink)) <= 0) {
                ::close(fds[i].fd);
                // Erasing slot 3 moves the next connection into it; i drops to 2 and the loop's
                // increment returns to 3, so none is skipped.
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i--));
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_closed;
                m_changed.notify_all();
            }
        }
    }
    // Connections closed here at shutdown are not added to m_closed.
    for (std::size_t i = 2; i < fds.size(); ++i) {
        ::close(fds[i].fd);
    }
}

bool SilentPeer::waitForAccepted(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The counter is a total since the start and never falls, so wait for 2 to see a second
    // connection.
    return m_changed.wait_for(lock, timeout, [&] { return m_accepted >= count; });
}

bool SilentPeer::waitForClosed(int count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_closed >= count; });
}

}  // namespace kvz::test_support
