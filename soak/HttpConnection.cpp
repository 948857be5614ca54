/*
 * Speaks just enough HTTP/1.x over a blocking loopback socket to send one request and read one
 * response. exchange connects when no socket is open, then runs sendAll and readResponse, and a
 * failure in either closes the socket. Requests are not pipelined, so each response must end
 * exactly where its Content-Length says. A socket kept open therefore has no leftover bytes to
 * confuse the next exchange.
 */
#include "HttpConnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace kvz::soak {
namespace {

bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, so the loop continues from the count sent.
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the
        // process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool readMore(int fd, std::string& buffer) {
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the peer closed; a negative value is an error or an expired receive timeout.
        if (n <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool readResponse(int fd, HttpConnection::Response& response) {
    std::string buffer;
    std::size_t headerEnd;
    while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!readMore(fd, buffer)) {
            return false;
        }
    }
    // Header names are case-insensitive, so only a lowered copy of the head is searched; the body
    // keeps its case.
    const std::string head = lowered(buffer.substr(0, headerEnd));
    if (head.rfind("http/1.", 0) != 0 || head.size() < 12) {
        return false;
    }
    // "http/1.1 " is 9 characters long, so the status digits start at offset 9 and a usable head
    // has at least 12 characters.
    response.status = std::atoi(head.c_str() + 9);
    response.closes = head.find("\r\nconnection: close") != std::string::npos;
    const std::size_t length = head.find("\r\ncontent-length:");
    // 17 is the length of the searched text, line break and colon included; strtoul skips the
    // space after it. Without the header, the body is expected to be empty.
    const std::size_t size =
        length == std::string::npos ? 0 : std::strtoul(head.c_str() + length + 17, nullptr, 10);
    // The reads for the head may already have brought in part of the body.
    response.body = buffer.substr(headerEnd + 4);
    while (response.body.size() < size) {
        if (!readMore(fd, response.body)) {
            return false;
        }
    }
    return response.body.size() == size;
}

}  // namespace

HttpConnection::HttpConnection(std::uint16_t port, std::chrono::seconds answerLimit)
    : m_port(port), m_answerLimit(answerLimit) {}

HttpConnection::~HttpConnection() {
    close();
}

void HttpConnection::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

bool HttpConnection::connect() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_port);
    // Set before connecting, because on Linux the send timeout also bounds connect.
    const timeval limit{static_cast<time_t>(m_answerLimit.count()), 0};
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close();
        return false;
    }
    return true;
}

std::optional<HttpConnection::Response> HttpConnection::exchange(const std::string& request) {
    if (m_fd < 0 && !connect()) {
        return std::nullopt;
    }
    Response response;
    // The request is not repeated here. If the server dropped an idle connection, this exchange
    // fails and the next one reconnects.
    if (!sendAll(m_fd, request) || !readResponse(m_fd, response)) {
        close();
        return std::nullopt;
    }
    if (response.closes) {
        close();
    }
    return response;
}

}  // namespace kvz::soak
