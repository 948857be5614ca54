#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "host/http/HttpRequestParser.h"

namespace Poco::Net {
class HTTPRequest;
}

namespace kvz::host {

struct HttpExchange;
struct HttpServerSettings;

// The request that one connection is receiving, without the connection: it skips the empty lines
// before a request, feeds the head to the parser and fills the exchange from it, feeds the body
// (which grows with the bytes that arrive, whatever the head announced), and measures the head's
// and the body's rate. It knows nothing of phases or sockets: each step says how many bytes it
// took and what came of them, and the connection (HttpConnection) decides what follows.
//
// A member of its HttpConnection, called on the connection's I/O thread only. Throws nothing but
// std::bad_alloc.
class HttpRequestReader {
  public:
    using Clock = std::chrono::steady_clock;

    // What a step came to: more bytes are needed; the head is whole and a body follows; the
    // request is whole (takeRequest()); or it is refused (errorStatus(), error()).
    enum class Outcome { needMore, bodyFollows, whole, bad };
    struct Step {
        std::size_t used = 0;
        Outcome outcome = Outcome::needMore;
    };

    explicit HttpRequestReader(const HttpServerSettings& settings);
    HttpRequestReader(const HttpRequestReader&) = delete;
    HttpRequestReader& operator=(const HttpRequestReader&) = delete;

    // The empty lines that may come before a request: how many bytes of `input` they are.
    static std::size_t emptyLines(std::string_view input);
    // A request begins (its first byte has arrived), into `exchange`.
    void begin(std::shared_ptr<HttpExchange> exchange, Clock::time_point now);
    // Feeds the head, or the body, with what it can take of `input`.
    Step feedHead(std::string_view input);
    Step feedBody(std::string_view input);
    // After bodyFollows: the body began now; the bytes it announced (the most a chunked body may
    // have when it is chunked); and whether the client waits for "100 Continue" before it sends.
    void bodyBegun(Clock::time_point now) { m_partStart = now; }
    std::uint64_t announcedBody() const;
    bool expectsContinue() const;
    // The body's bytes received so far.
    std::uint64_t bodyBytes() const { return m_parser.bodyBytes(); }
    int errorStatus() const { return m_parser.errorStatus(); }
    const std::string& error() const { return m_parser.error(); }

    // Bytes that arrived while waiting for a head, or during it: they count for the head's rate;
    // the count starts again when the connection waits for the next request.
    void countHeadBytes(std::size_t bytes) { m_headBytes += bytes; }
    void idleBegun() { m_headBytes = 0; }
    // Whether the head (or body, `inBody`) being received is past its grace, so that its rate
    // counts, and whether that rate is below the minimum.
    bool slowDue(Clock::time_point now, bool inBody) const;
    bool tooSlow(Clock::time_point now, bool inBody) const;

    // The request whose head is whole, for a refusal's answer while its body arrives.
    const Poco::Net::HTTPRequest& request() const;
    // The whole request with its body, for its worker; the parser is ready for the next one.
    std::shared_ptr<HttpExchange> takeRequest();
    // Lets go of the parser's request (what it had received goes at once), or of the exchange.
    void dropParsed() { m_parser.next(); }
    void dropExchange() { m_exchange.reset(); }

  private:
    void headArrived();

    const HttpServerSettings& m_settings;
    HttpRequestParser m_parser;
    std::shared_ptr<HttpExchange> m_exchange;
    // When the head (or the body) began, and the bytes that arrived for the head so far: the
    // minimum rate is measured from there.
    Clock::time_point m_partStart;
    std::uint64_t m_headBytes = 0;
};

}  // namespace kvz::host
