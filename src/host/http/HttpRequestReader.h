#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "host/http/HttpRequestParser.h"

namespace Poco::Net {
class HTTPRequest;
}

namespace kvz::host {

class HttpConnection;
struct HttpExchange;
struct HttpServerSettings;

// The request that one HttpConnection is receiving: it skips the empty lines before a request,
// feeds the head to the parser and makes the exchange from it, answers "Expect: 100-continue",
// and feeds the body, whose bytes beyond the allowance of each body are counted against the
// server's budget (503 and Retry-After beyond). The body grows with the bytes that arrive,
// whatever the head announced. It measures the head's and the body's rate for the sweep. A whole
// request goes to the connection's answer writer; a bad one is refused there.
//
// A part of its HttpConnection (a member), which it moves through the idle, head and body phases;
// runs on the connection's thread. Throws nothing but std::bad_alloc.
class HttpRequestReader {
  public:
    using Clock = std::chrono::steady_clock;

    HttpRequestReader(HttpConnection& connection, const HttpServerSettings& settings);
    HttpRequestReader(const HttpRequestReader&) = delete;
    HttpRequestReader& operator=(const HttpRequestReader&) = delete;

    // Takes what it can of `input` for the request being read; returns how many bytes it took.
    // Stops when the request has gone to a worker, was refused, or needs more bytes.
    std::size_t progress(std::string_view input);
    // Bytes that arrived while waiting for a head, or during it: they count for the head's rate.
    void countHeadBytes(std::size_t bytes) { m_headBytes += bytes; }

    // The connection entered a phase: the rates are measured from the start of the head and of
    // the body, and the count of head bytes starts again with each request.
    void idleBegun() { m_headBytes = 0; }
    void phaseBegun(Clock::time_point now) { m_phaseStart = now; }

    // Whether the head or body being received is past its grace, so that its rate counts, and
    // whether that rate is below the minimum.
    bool slowDue(Clock::time_point now) const;
    bool tooSlow(Clock::time_point now) const;

    // The request being received, for a refusal's answer, once its head is complete (null before).
    const Poco::Net::HTTPRequest* requestSoFar() const;
    // The whole request with its body, for its worker; the parser is ready for the next one.
    std::shared_ptr<HttpExchange> takeRequest();
    // Lets go of the parser's request (what it had received goes at once), or of the exchange.
    void dropParsed() { m_parser.next(); }
    void dropExchange() { m_exchange.reset(); }

  private:
    void startRequest();
    std::size_t takeHead(std::string_view input);
    void headArrived(bool bodyWaiting);
    std::size_t takeBody(std::string_view input);
    bool chargeBody(std::uint64_t before, std::uint64_t after);

    HttpConnection& m_connection;
    const HttpServerSettings& m_settings;
    HttpRequestParser m_parser;
    std::shared_ptr<HttpExchange> m_exchange;
    // When the head (or the body) began, and the bytes that arrived for the head so far: the
    // minimum rate is measured from there.
    Clock::time_point m_phaseStart;
    std::uint64_t m_headBytes = 0;
};

}  // namespace kvz::host
