/*
 * Opens a TCP connection in the constructor and exchanges length-prefixed frames on it. Outgoing
 * calls are built by callFrame and frame and leave through send; incoming bytes pass through
 * readExactly, which readFrame uses twice, for the fixed-size header and then for the body it
 * announces. call joins both directions and expects the next frame to be its own answer, so
 * answers to earlier sendCall requests must be read first. The methods share one descriptor, which
 * abort gives up for good.
 */
#include "sim_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kvz::test_support {
namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

SimTestClient::SimTestClient(const std::string& address, unsigned short port) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof *v6;
    } else {
        throw std::runtime_error("not a numeric address: " + address);
    }
    m_fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) {
        fail("socket");
    }
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
        ::close(m_fd);
        fail("connect");
    }
    // Small frames go out at once instead of waiting for earlier data to be acknowledged.
    int one = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Bounds each blocking send call, not the whole message: a large message may take longer as
    // long as bytes keep moving.
    const timeval sendTimeout{static_cast<time_t>(timeout.count()), 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
}

SimTestClient::~SimTestClient() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void SimTestClient::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // The kernel may take only part of the bytes, so the loop goes on from `sent`.
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test program.
        const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("send");
        }
        sent += static_cast<std::size_t>(n);
    }
}

void SimTestClient::sendCall(std::uint64_t callId, const std::string& name,
                             const std::string& json) {
    send(callFrame(callId, name, json));
}

std::optional<SimTestClient::Frame> SimTestClient::readFrame() {
    char header[rpc::frame_header_size];
    if (!readExactly(header, sizeof header)) {
        return std::nullopt;
    }
    Frame frame{rpc::decode_header(header), {}};
    frame.body.resize(frame.header.body_length);
    // An empty body needs no read. An end of stream right after the header is false for
    // readExactly, but here it means a cut-off frame and throws.
    if (frame.header.body_length > 0 && !readExactly(frame.body.data(), frame.body.size())) {
        throw std::runtime_error("connection closed inside a frame");
    }
    return frame;
}

rpc::call_result SimTestClient::call(const std::string& name, const std::string& json) {
    // Ids count up from 1 for this method only; sendCall uses the caller's id and leaves the
    // counter alone.
    const std::uint64_t id = m_nextCallId++;
    sendCall(id, name, json);
    const auto answer = readFrame();
    if (!answer) {
        throw std::runtime_error("connection closed before the answer to " + name);
    }
    if (answer->header.call_id != id) {
        throw std::runtime_error("answer with call id " + std::to_string(answer->header.call_id) +
                                 " to call " + std::to_string(id));
    }
    return rpc::decode_result(answer->body.data(), answer->body.size());
}

bool SimTestClient::closedByServer() {
    char byte = 0;
    try {
        // A byte that does arrive gives false and is consumed, so a later readFrame would start
        // one byte late.
        return !readExactly(&byte, 1);
    } catch (const std::runtime_error&) {
        return errno == ECONNRESET;
    }
}

bool SimTestClient::readableWithin(std::chrono::milliseconds wait) {
    pollfd ready{m_fd, POLLIN, 0};
    int polled = 0;
    do {
        polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
    } while (polled < 0 && errno == EINTR);
    if (polled < 0) {
        fail("poll");
    }
    return polled > 0;
}

void SimTestClient::finishSending() {
    if (::shutdown(m_fd, SHUT_WR) != 0) {
        fail("shutdown");
    }
}

void SimTestClient::abort() {
    // Lingering switched on with a time of zero makes close drop unsent data and send a reset
    // instead of the normal ending.
    const linger reset{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(m_fd);
    // Keeps the destructor from closing the number again, which may by then belong to another
    // descriptor.
    m_fd = -1;
}

// The header is encoded as given and its body_length is not compared with the body here, so a test
// can build a frame whose two parts disagree.
std::string SimTestClient::frame(const rpc::frame_header& header, const std::string& body) {
    const rpc::header_bytes bytes = rpc::encode_header(header);
    return std::string(bytes.begin(), bytes.end()) + body;
}

std::string SimTestClient::callFrame(std::uint64_t callId, const std::string& name,
                                     const std::string& json) {
    const msgpack::sbuffer body = rpc::encode_arguments(json);
    rpc::frame_header header;
    header.body_length = rpc::checked_body_length(body.size());
    header.call_id = callId;
    header.function_id = rpc::rpc_function_id(name);
    // The explicit size matters: the encoded body is binary and may hold zero bytes.
    return frame(header, std::string(body.data(), body.size()));
}

bool SimTestClient::readExactly(char* out, std::size_t size) {
    // One deadline covers the whole read, so a server that trickles bytes cannot extend it: if 10
    // of 16 bytes have come after 59 s, the other 6 have 1 s left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t got = 0;
    while (got < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ready{m_fd, POLLIN, 0};
        // A negative timeout would make poll wait forever, so a passed deadline becomes 0, which
        // still picks up data that is already there.
        const int polled = ::poll(&ready, 1, static_cast<int>(std::max<long>(0, left.count())));
        if (polled == 0) {
            throw std::runtime_error("no data from the server within the timeout");
        }
        if (polled < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("poll");
        }
        const ssize_t n = ::recv(m_fd, out + got, size - got, 0);
        if (n == 0) {
            // Only an end of stream on a boundary is a normal close; after 3 of 8 bytes, say, it
            // is an error.
            if (got == 0) {
                return false;
            }
            throw std::runtime_error("connection closed inside a read");
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("recv");
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace kvz::test_support
