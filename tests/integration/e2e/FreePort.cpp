/*
 * Probes loopback TCP ports with short-lived sockets, each closed before its function returns. One
 * function has the kernel choose a port and throws on failure. The other tries a real connection
 * and answers false on any failure.
 */
#include "e2e/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kvz::e2e {
namespace {

sockaddr_in loopback(unsigned short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

unsigned short freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof(address);
    // getsockname overwrites the 0 in address with the port that bind chose, still in network byte
    // order.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first because close may change errno.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "bind port 0");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

bool acceptsConnections(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // A listener sees this probe as a client that connects and leaves without sending anything.
    const sockaddr_in address = loopback(port);
    const bool ok =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace kvz::e2e
