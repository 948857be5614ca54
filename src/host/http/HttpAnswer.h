#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace Poco::Net {
class HTTPRequest;
}

namespace kvz::host {

class BufferedResponse;

}  // namespace kvz::host

namespace kvz::host::HttpAnswer {

// The bytes of one HTTP answer: status line, header fields, a Content-Length always (never a
// chunked answer), "Connection: close" when the connection closes after it, and the body (none
// for a HEAD request). The answer's version is HTTP/1.0 for an HTTP/1.0 request, else HTTP/1.1.
//
// Pure functions; any thread. Throw nothing but std::bad_alloc.
// A route handler's buffered response: its status and reason, its header fields except those that
// belong to the connection (Content-Length, Transfer-Encoding, Connection), its body;
// application/json when it set no content type.
std::string fromResponse(const BufferedResponse& response, const Poco::Net::HTTPRequest& request,
                         bool keepAlive);

// An answer of the server's own: the status, application/json, makeJsonDefault(-1, message),
// and a Retry-After field when `retryAfter` is not zero. `request` may be null when the request
// could not be read.
std::string json(int status, const std::string& message, const Poco::Net::HTTPRequest* request,
                 bool keepAlive, std::chrono::seconds retryAfter = std::chrono::seconds(0));

// The status of an answer's bytes ("HTTP/1.1 200 OK..." gives 200), or 0 when they do not begin
// with a status line.
int statusOf(std::string_view answer);

// The interim answer to "Expect: 100-continue".
inline std::string_view continueLine() {
    return "HTTP/1.1 100 Continue\r\n\r\n";
}

}  // namespace kvz::host::HttpAnswer
