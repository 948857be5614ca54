/*
 * Wraps one TCP descriptor with sends that finish or fail and reads bounded by a deadline. Reads
 * wait in wait_readable first and then make one recv, repeating as needed. A descriptor of -1
 * marks a stream that is closed, moved from or never connected.
 */
#include "support/tcp_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kvz::fuzz {

tcp_stream::tcp_stream(tcp_stream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

tcp_stream& tcp_stream::operator=(tcp_stream&& other) noexcept {
    // Without this check, a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

tcp_stream tcp_stream::connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return tcp_stream();
    }
    // Takes ownership before connecting, so the early return below closes the socket too.
    tcp_stream stream(fd);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return tcp_stream();
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return stream;
}

bool tcp_stream::send_all(const char* data, std::size_t size) {
    // send may take only part of the data, so the loop advances past what was taken. A size of 0
    // succeeds even on a closed stream.
    while (size > 0 && fd_ >= 0) {
        const ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return size == 0;
}

bool tcp_stream::wait_readable(clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left < 0) {
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        // Adding 1 makes up for the truncated fraction, so a remainder under a millisecond still
        // sleeps instead of polling in a tight loop.
        const int ready = ::poll(&p, 1, static_cast<int>(left) + 1);
        // End of stream and socket errors also wake poll; the recv that follows tells them apart
        // from data.
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// The deadline covers the whole read, not each piece. On failure, bytes that already arrived
// remain in out and the caller cannot tell how many.
bool tcp_stream::read_exact(char* out, std::size_t size, clock::time_point deadline) {
    while (size > 0) {
        if (fd_ < 0 || !wait_readable(deadline)) {
            return false;
        }
        const ssize_t got = ::recv(fd_, out, size, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        out += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool tcp_stream::read_to_end(std::string& out, clock::time_point deadline) {
    for (;;) {
        const long got = receive_into(out, deadline);
        if (got <= 0) {
            return got == 0;
        }
    }
}

bool tcp_stream::read_some(std::string& out, clock::time_point deadline) {
    return receive_into(out, deadline) > 0;
}

long tcp_stream::receive_into(std::string& out, clock::time_point deadline) {
    char chunk[16384];
    for (;;) {
        if (fd_ < 0 || !wait_readable(deadline)) {
            return -1;
        }
        const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        // At the end of the stream got is 0, so this appends nothing and the 0 tells read_to_end
        // that the peer closed.
        out.append(chunk, static_cast<std::size_t>(got));
        return static_cast<long>(got);
    }
}

void tcp_stream::discard_pending() {
    char chunk[16384];
    while (fd_ >= 0 && ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
    }
}

void tcp_stream::close_with_reset() {
    if (fd_ >= 0) {
        // Lingering switched on with a time of zero makes close drop unsent data and send a reset.
        const linger abort_close{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    }
    close();
}

void tcp_stream::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the stream closed, so a second close or the destructor cannot close a descriptor
        // number that has since been reused.
        fd_ = -1;
    }
}

}  // namespace kvz::fuzz
