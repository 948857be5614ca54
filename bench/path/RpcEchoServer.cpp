/*
 * Serves framed calls on loopback with a blocking thread per connection, returning each argument
 * behind a zero result code. Received bytes gather in one string, answerFrames() turns the
 * complete frames at its start into answers in a second string, and that string is sent before the
 * next read. The accept thread and the destructor share the socket list under a mutex. Shutdown
 * runs in a fixed order: accept thread first, then the connections, then the joins, then the
 * closes.
 */
#include "RpcEchoServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "rpc/frame_header.h"

namespace kvz::bench {
namespace {

// Reads errno, so nothing that may change it can run between the failed call and this one.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the process.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Appends the answer to one call frame (header and body of the request at `frame`) to `out`.
void appendAnswer(const char* frame, const rpc::frame_header& request, std::string& out) {
    // Starting from the request's header carries its call id over, by which the caller can match
    // the answer.
    rpc::frame_header answer = request;
    answer.frame_type = rpc::frame_type_call;
    // A request body 91 a2 7b 7d (4 bytes) becomes 92 00 a2 7b 7d (5 bytes).
    answer.body_length = request.body_length + 1;
    const rpc::header_bytes head = rpc::encode_header(answer);
    out.append(reinterpret_cast<const char*>(head.data()), head.size());
    out.push_back(static_cast<char>(0x92));  // array of two: result code, then the text
    out.push_back(static_cast<char>(0x00));  // result code 0
    // Needs a body of at least one byte, since the length would wrap around at zero;
    // answerFrames() calls this only for such frames.
    out.append(frame + rpc::frame_header_size + 1, request.body_length - 1);
}

// Answers every complete frame at the start of `in`; returns how many bytes they took.
std::size_t answerFrames(const std::string& in, std::string& out) {
    std::size_t used = 0;
    // `used` grows only by frames that fit in `in`, so the subtraction cannot go below zero.
    while (in.size() - used >= rpc::frame_header_size) {
        const char* frame = in.data() + used;
        const rpc::frame_header header = rpc::decode_header(frame);
        const std::size_t whole = rpc::frame_header_size + header.body_length;
        if (in.size() - used < whole) {
            break;
        }
        // A frame without a body gets no answer but still counts as used, or it would block the
        // frames behind it.
        if (header.body_length > 0) {
            appendAnswer(frame, header, out);
        }
        used += whole;
    }
    return used;
}

}  // namespace

RpcEchoServer::RpcEchoServer(std::uint16_t port) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) {
        fail("socket");
    }
    const int on = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 128) != 0) {
        // close() may overwrite errno, so the cause of the failure is kept across it for fail().
        const int error = errno;
        ::close(m_listener);
        errno = error;
        fail("listen");
    }
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    // Holds the port the system chose when 0 was asked for.
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { acceptLoop(); });
}

RpcEchoServer::~RpcEchoServer() {
    m_stopping = true;
    ::shutdown(m_listener, SHUT_RDWR);
    m_acceptor.join();
    ::close(m_listener);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const int fd : m_connections) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // No lock is needed: the accept thread, the only one that adds entries, has been joined.
    for (std::thread& thread : m_threads) {
        thread.join();
    }
    for (const int fd : m_connections) {
        ::close(fd);
    }
}

void RpcEchoServer::acceptLoop() {
    while (!m_stopping) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call or a client that gave up before being accepted concerns one
            // attempt only; other errors, such as the one after the destructor's shutdown, end the
            // loop.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.push_back(fd);
        m_threads.emplace_back([this, fd] { serve(fd); });
    }
}

void RpcEchoServer::serve(int fd) {
    std::string in;
    std::string out;
    char chunk[256 * 1024];
    for (;;) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) {
                continue;
            }
            return;
        }
        in.append(chunk, static_cast<std::size_t>(got));
        out.clear();
        // The answers are copies in `out`, so the requests can be erased before sending. A partial
        // frame stays in `in` until the next read completes it.
        in.erase(0, answerFrames(in, out));
        if (!out.empty() && !writeAll(fd, out.data(), out.size())) {
            return;
        }
    }
}

}  // namespace kvz::bench
