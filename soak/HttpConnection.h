#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kvz::soak {

// One HTTP/1.1 keep-alive connection from this process to a server on 127.0.0.1: sends a whole
// request, reads the whole response (status line, headers, a Content-Length body), and keeps the
// socket for the next request unless the server said it closes it. The socket is opened on the
// first exchange and again after any failure; a read waits at most the answer limit, so a silent
// server counts as a failed exchange instead of a hung client.
//
// Used by one thread at a time; owned by whoever makes the calls. Nothing throws: a failed
// exchange gives no response.
class HttpConnection {
  public:
    struct Response {
        int status = 0;
        std::string body;
        bool closes = false;  // the server closes the connection after this response
    };

    explicit HttpConnection(std::uint16_t port,
                            std::chrono::seconds answerLimit = std::chrono::seconds(15));
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;
    ~HttpConnection();

    // Sends the request text and reads its response; nothing when connect, write or read failed
    // (the socket is closed then). The socket is closed too when the server closes it.
    std::optional<Response> exchange(const std::string& request);
    void close();
    bool open() const { return m_fd >= 0; }

  private:
    bool connect();

    const std::uint16_t m_port;
    const std::chrono::seconds m_answerLimit;
    int m_fd = -1;
};

}  // namespace kvz::soak
