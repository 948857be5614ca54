/*
 * Opens a loopback listening socket and hands out accepted connections as streams that own their
 * descriptors. Waiting is done with poll against an absolute deadline, so interruptions and failed
 * accepts do not extend the total wait.
 */
#include "support/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "support/fuzz_failure.h"
#include "support/loopback_port.h"

namespace kvz::fuzz {

tcp_listener::tcp_listener() {
    try {
        fd_ = test_support::loopbackListener(128, port_);
    } catch (const std::system_error&) {
        fuzz_failure("cannot listen on 127.0.0.1");
    }
}

tcp_listener::~tcp_listener() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

tcp_stream tcp_listener::accept(tcp_stream::clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - tcp_stream::clock::now())
                              .count();
        if (left < 0) {
            return tcp_stream();
        }
        pollfd p{fd_, POLLIN, 0};
        // The cast to milliseconds drops the fraction, so the added 1 keeps poll from spinning:
        // with 0.4 ms left, left is 0 and poll waits up to 1 ms.
        const int ready = ::poll(&p, 1, static_cast<int>(left) + 1);
        if (ready < 0 && errno != EINTR) {
            return tcp_stream();
        }
        if (ready <= 0) {
            continue;
        }
        // A connection may vanish between poll and accept; a failure here just goes round again
        // until the deadline.
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return tcp_stream(fd);
        }
    }
}

}  // namespace kvz::fuzz
