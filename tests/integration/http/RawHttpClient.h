#pragma once

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <optional>
#include <string>

namespace kvz::test_support {

// A test's HTTP client on a plain socket to 127.0.0.1, for what a well-behaved client library
// cannot be made to do: send any bytes at any pace, several requests in one write, stop halfway,
// and see exactly what comes back and when the server closes.
//
// Used by one test thread, except that one other thread may send() while it reads, and
// shutdown() may be called from either. Throws Poco::Net exceptions when it cannot connect or
// send.
class RawHttpClient {
  public:
    struct Answer {
        int status = 0;
        // Status line and header fields, up to the blank line.
        std::string head;
        std::string body;
        // The value of a header field (name in any case), or empty.
        std::string field(const std::string& name) const;
    };

    explicit RawHttpClient(unsigned short port);

    void send(const std::string& bytes);
    // Sends a POST of the body to the path (with its Content-Length).
    void post(const std::string& path, const std::string& body = "");
    // The next whole answer (a 100 Continue is one, without a body); nothing when the connection
    // closed first or no whole answer came within the timeout.
    std::optional<Answer> next(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whether the server closes the connection within the timeout; what still comes is dropped.
    bool closes(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Whether the connection was reset (rather than closed in order).
    bool wasReset() const { return m_reset; }
    void close() { m_socket.close(); }
    // Ends both directions without closing the descriptor, so that a send() blocked or under way
    // on another thread fails rather than writing to a descriptor closed (or reused) under it.
    void shutdown();

  private:
    bool receive(std::chrono::steady_clock::time_point until);

    Poco::Net::StreamSocket m_socket;
    std::string m_in;
    bool m_closed = false;
    bool m_reset = false;
};

}  // namespace kvz::test_support
