#include "support/loopback_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kvz::test_support {

namespace {

// Reads errno straight after the failed call, so it suits only calls that return a negative value
// and set errno.
int checked(int result, const char* what) {
    if (result < 0) {
        throw std::system_error(errno, std::generic_category(), what);
    }
    return result;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A TCP socket bound to 127.0.0.1 at a free port, and that port.
int bound_socket(std::uint16_t& port) {
    const int fd = checked(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), "socket");
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    // Binding port 0 leaves the choice to the kernel; getsockname then overwrites address with the
    // port chosen.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        // Saved first because close may change errno.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "bind port 0");
    }
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

unsigned short freeLoopbackPort() {
    std::uint16_t port = 0;
    ::close(bound_socket(port));
    return port;
}

int loopbackListener(int backlog, std::uint16_t& port) {
    const int fd = bound_socket(port);
    if (::listen(fd, backlog) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "listen");
    }
    return fd;
}

// The kernel completes the handshake, so a listener that has not yet called accept counts too. Any
// failure, even to create the socket, gives false.
bool acceptsConnections(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const sockaddr_in address = loopback(port);
    const bool ok =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

unanswered_port::unanswered_port() {
    // A backlog of 0 holds one established connection; two fillers make sure it is full.
    listener = loopbackListener(0, port_number);
    for (int i = 0; i < 2; ++i) {
        const int filler = checked(::socket(AF_INET, SOCK_STREAM, 0), "socket");
        fillers.push_back(filler);
        ::fcntl(filler, F_SETFL, O_NONBLOCK);
        // The filler is non-blocking, so a connect that gets no answer returns at once instead of
        // holding up the constructor.
        sockaddr_in target = loopback(port_number);
        ::connect(filler, reinterpret_cast<sockaddr*>(&target), sizeof target);
    }
    pollfd first{fillers.front(), POLLOUT, 0};
    ::poll(&first, 1, 1000);  // the first filler is established: the queue is full
}

unanswered_port::~unanswered_port() {
    for (int fd : fillers) {
        ::close(fd);
    }
    ::close(listener);
}

}  // namespace kvz::test_support
