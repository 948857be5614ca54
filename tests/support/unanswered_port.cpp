/*
 * Binds a listening socket to a port the kernel picks, then fills its queue with connections of
 * its own that are never accepted. The sockets stay open for the object's lifetime, because the
 * full queue is what leaves later connects hanging.
 */
#include "support/unanswered_port.h"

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

}  // namespace

unanswered_port::unanswered_port() {
    listener = checked(::socket(AF_INET, SOCK_STREAM, 0), "socket");
    // Port 0 lets the kernel choose; getsockname then reads the choice back for the fillers and
    // port().
    sockaddr_in address = loopback(0);
    checked(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), "bind");
    socklen_t size = sizeof address;
    checked(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), "getsockname");
    port_number = ntohs(address.sin_port);
    // A backlog of 0 holds one established connection; two fillers make sure it is full.
    checked(::listen(listener, 0), "listen");
    for (int i = 0; i < 2; ++i) {
        const int filler = checked(::socket(AF_INET, SOCK_STREAM, 0), "socket");
        fillers.push_back(filler);
        ::fcntl(filler, F_SETFL, O_NONBLOCK);
        // The filler is non-blocking, so connect returns at once even when its request gets no
        // answer, as the second one's may not.
        sockaddr_in target = loopback(port_number);
        ::connect(filler, reinterpret_cast<sockaddr*>(&target), sizeof target);
    }
    // A connecting socket becomes writable once its handshake ends; the wait lasts at most one
    // second.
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
