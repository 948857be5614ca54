#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Poco::Net {
class HTTPRequest;
}

namespace kvz::host {

// Finds the head of one HTTP request in the bytes received so far, reads it with
// Poco::Net::HTTPRequest::read (and that reader's own field limits) and decides how the body is
// framed: by Content-Length, chunked, or absent (an empty body). No I/O: bytes in; complete,
// need-more or bad out.
//
// A bad head carries the HTTP status and the message to answer it with; the connection is then
// closed, since where the next request would start is unknown:
//   400  head that the reader rejects; Content-Length that is not a plain decimal number of at
//        most 63 bits, or several that differ; both Content-Length and Transfer-Encoding
//   413  Content-Length over the body limit
//   431  no end of head within the maximum head size
//   501  a Transfer-Encoding other than "chunked"
//   505  a version other than HTTP/1.0 and HTTP/1.1
//
// Stateless apart from the caller's scan position; any thread. Throws nothing but
// std::bad_alloc.
class HttpHeadParser {
  public:
    enum class Status { needMore, complete, bad };

    struct BodyFraming {
        enum class Kind { none, length, chunked };
        Kind kind = Kind::none;
        std::uint64_t length = 0;
    };

    struct Result {
        Status status = Status::needMore;
        // complete: bytes of the head, its blank line included.
        std::size_t headBytes = 0;
        BodyFraming body;
        // bad: the status to answer with, and why; whether `into` holds the head that was read
        // (false when the head was not found or the reader rejected it).
        int errorStatus = 0;
        std::string error;
        bool headRead = false;
    };

    HttpHeadParser(std::size_t maxHeadBytes, std::uint64_t maxBodyBytes);

    // `buffer` holds the bytes of the request received so far, starting at its request line.
    // `scanned` carries, from one call to the next for the same request, how far the search for
    // the end of the head has already got (start it at 0). On complete, `into` holds the method,
    // URI, version and header fields.
    Result parse(std::string_view buffer, std::size_t& scanned, Poco::Net::HTTPRequest& into) const;

    // Where the blank line ending a head ends within `buffer`, or 0 when it is not there yet.
    static std::size_t findHeadEnd(std::string_view buffer, std::size_t& scanned);

  private:
    Result frame(const Poco::Net::HTTPRequest& head, std::size_t headBytes) const;

    std::size_t m_maxHeadBytes;
    std::uint64_t m_maxBodyBytes;
};

}  // namespace kvz::host
