#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvz::host {

// Reads the HTTP/1 requests of one connection, one after another, from the bytes that arrive,
// with Boost.Beast's request parser (strict: every field line is a token, a colon and a value of
// visible characters; lines end in CRLF; nothing is decoded) and its header and body limits. No
// I/O: bytes in; head, body, done or the error out. Beast lives in this file pair's .cpp alone,
// so that its asio and the standalone asio of the rest of the host never meet in one
// translation unit.
//
// On top of what Beast refuses, a head is refused (the host's own rules, all from RFC 9112):
//   400  an HTTP/1.1 request without Host, more than one Host, or a Host that is no host[:port];
//        a Transfer-Encoding whose last coding is not chunked (the body's end is unknown)
//   414  a request target over its own limit (looked at as the request line arrives, so a
//        target longer than the whole head may be is 414 too)
//   431  the rest of a head over the byte limit (counted whole, however it arrived) or over
//        the field limit
//   501  a Transfer-Encoding with codings besides chunked
// and a chunked body is refused 400 when one chunk-size line (with the CRLF before it) or the
// last one with the trailer is over the head's byte limit: counted whole, however it arrived, so
// that where a request ends never depends on how its bytes were split. The connection is to close
// after the answer when any Connection field has "close" among its tokens, when an HTTP/1.0 request
// did not ask for keep-alive, or when an HTTP/1.0 request carries a Transfer-Encoding. Empty lines
// (CRLF) before a request line are skipped.
//
// Every refusal leaves the parser in status bad: where the next request would start is unknown,
// so the connection ends after the answer.
//
// One per connection, used by its I/O thread alone. Throws nothing but std::bad_alloc.
class HttpRequestParser {
  public:
    enum class Status {
        // Waiting for more bytes of the current request (or for the first byte of the next).
        needMore,
        // The head is complete; head() holds it. Feed on for the body (done at once when there
        // is none: call feed() once more, or look at head().body).
        head,
        // The request is complete; body() holds its body.
        done,
        // Refused: errorStatus() and error() say how to answer.
        bad,
    };

    struct Limits {
        // The head (request line, fields and the blank line), and any one chunk-size line or
        // the trailer of a chunked body.
        std::size_t maxHeadBytes = 0;
        std::size_t maxHeadFields = 0;
        std::uint64_t maxBodyBytes = 0;
        // The request target (within the head's bytes); none of its own unless given.
        std::size_t maxTargetBytes = std::numeric_limits<std::size_t>::max();
    };

    struct Head {
        enum class Body { none, length, chunked };

        std::string method;
        std::string target;
        int version = 11;  // 10 or 11
        // Name and value as they came; folded lines joined by a space.
        std::vector<std::pair<std::string, std::string>> fields;
        bool keepAlive = true;
        bool expectContinue = false;
        Body body = Body::none;
        std::uint64_t length = 0;  // Body::length only
    };

    explicit HttpRequestParser(const Limits& limits);
    HttpRequestParser(const HttpRequestParser&) = delete;
    HttpRequestParser& operator=(const HttpRequestParser&) = delete;
    ~HttpRequestParser();

    // Takes what it can of `input` for the current request and returns how many bytes it took.
    // `input` is what the last calls did not take followed by what arrived since: bytes not
    // taken are to be passed again. Stops when the head is complete (once, with status head),
    // when the request is done, and when it is refused; takes nothing in those last two.
    std::size_t feed(std::string_view input);
    // Goes on with the next request on the same connection, after done.
    void next();

    Status status() const { return m_status; }
    const Head& head() const { return m_head; }
    // The body received so far (whole once done); the caller may move it out once done.
    std::string& body();
    // Body bytes received so far for the current request.
    std::uint64_t bodyBytes() const;
    int errorStatus() const { return m_errorStatus; }
    const std::string& error() const { return m_error; }

  private:
    class Beast;

    std::size_t skipEmptyLines(std::string_view input);
    std::size_t feedHead(std::string_view input);
    std::size_t feedBody(std::string_view input);
    void takeHead();
    bool checkHead();
    void refuse(int status, std::string message);
    void refuseChunkLine();

    Limits m_limits;
    std::unique_ptr<Beast> m_beast;
    Status m_status = Status::needMore;
    Head m_head;
    // Bytes of the current head that Beast has taken so far.
    std::size_t m_headTaken = 0;
    bool m_started = false;
    int m_errorStatus = 0;
    std::string m_error;
};

}  // namespace kvz::host
