/*
 * Reads a server's answers off a raw socket into one buffer and cuts them out whole. next() first
 * tries to take an answer from the buffer and calls receive() only when that falls short, so
 * answers that arrived together come out one per call, even after the server has closed. receive()
 * is the one place that reads the socket and records a close or a reset. closes() uses it too, but
 * throws the buffer away, so answers that matter are taken with next() first.
 */
#include "http/RawHttpClient.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/String.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <array>

namespace kvz::test_support {
namespace {

using Clock = std::chrono::steady_clock;

// The blank line ending a head, or npos.
std::size_t headEnd(const std::string& bytes) {
    // Gives the index of the first body byte: 5 for "A", the blank line's four bytes and "B".
    const std::size_t end = bytes.find("\r\n\r\n");
    return end == std::string::npos ? end : end + 4;
}

}  // namespace

std::string RawHttpClient::Answer::field(const std::string& name) const {
    const std::string lower = Poco::toLower(head);
    // The line break in front ties the name to the start of a line, so "Length" does not find
    // "Content-Length". Lowering the case keeps positions, so the index also holds in the original
    // head.
    const std::size_t at = lower.find("\r\n" + Poco::toLower(name) + ":");
    if (at == std::string::npos) {
        return "";
    }
    // Skips the line break (2), the name and the colon (1): "Host" found at 15 has its value from
    // 22.
    const std::size_t start = at + 3 + name.size();
    const std::size_t end = head.find("\r\n", start);
    return Poco::trim(head.substr(start, end - start));
}

RawHttpClient::RawHttpClient(unsigned short port)
    : m_socket(Poco::Net::SocketAddress("127.0.0.1", port)) {}

void RawHttpClient::send(const std::string& bytes) {
    m_socket.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
}

void RawHttpClient::shutdown() {
    try {
        m_socket.shutdown();
    } catch (const Poco::Exception&) {
        // Already reset or closed by the server: both directions are over anyway.
    }
}

void RawHttpClient::post(const std::string& path, const std::string& body) {
    send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::optional<RawHttpClient::Answer> RawHttpClient::next(std::chrono::milliseconds timeout) {
    const Clock::time_point until = Clock::now() + timeout;
    for (;;) {
        const std::size_t end = headEnd(m_in);
        if (end != std::string::npos) {
            Answer answer;
            // Keeps the line break of the last field, which field() needs to find the end of its
            // value.
            answer.head = m_in.substr(0, end - 2);
            answer.status = std::atoi(m_in.substr(9, 3).c_str());
            const std::string length = answer.field("Content-Length");
            // Without a Content-Length the answer ends with its head, as a 100 Continue does.
            const std::size_t size = length.empty() ? 0 : std::stoul(length);
            if (m_in.size() >= end + size) {
                answer.body = m_in.substr(end, size);
                m_in.erase(0, end + size);
                return answer;
            }
        }
        if (!receive(until)) {
            return std::nullopt;
        }
    }
}

bool RawHttpClient::closes(std::chrono::milliseconds timeout) {
    const Clock::time_point until = Clock::now() + timeout;
    while (!m_closed) {
        m_in.clear();
        // receive() returns false both for a timeout and for a close; only the first means the
        // server kept the connection.
        if (!receive(until) && !m_closed) {
            return false;
        }
    }
    return true;
}

// One receive, waiting at most until the given time; false when nothing came.
bool RawHttpClient::receive(Clock::time_point until) {
    if (m_closed) {
        return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now()).count();
    if (left <= 0) {
        return false;
    }
    std::array<char, 64 * 1024> chunk{};
    try {
        // Waits at least 1 ms: with 400 microseconds left, the call may run slightly past the
        // deadline.
        m_socket.setReceiveTimeout(Poco::Timespan(std::max<long long>(left, 1000)));
        const int count = m_socket.receiveBytes(chunk.data(), static_cast<int>(chunk.size()));
        // Zero bytes is an orderly close by the server, so the reset flag stays unset.
        if (count <= 0) {
            m_closed = true;
            return false;
        }
        m_in.append(chunk.data(), static_cast<std::size_t>(count));
        return true;
    } catch (const Poco::TimeoutException&) {
        // A timeout leaves the connection marked open, so a later call can go on reading, with any
        // partial answer still in the buffer.
        return false;
    } catch (const Poco::Net::ConnectionResetException&) {
        m_closed = true;
        m_reset = true;
        return false;
    }
}

}  // namespace kvz::test_support
