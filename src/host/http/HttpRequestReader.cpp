#include "host/http/HttpRequestReader.h"

#include <Poco/Net/HTTPMessage.h>

#include <utility>

#include "host/http/HttpExchange.h"
#include "host/http/HttpServerSettings.h"

namespace kvz::host {
namespace {

HttpRequestParser::Limits limitsOf(const HttpServerSettings& settings) {
    return {settings.maxHeadBytes, settings.maxHeadFields, HttpServerSettings::kMaxRequestBody,
            settings.maxTargetBytes};
}

}  // namespace

HttpRequestReader::HttpRequestReader(const HttpServerSettings& settings)
    : m_settings(settings), m_parser(limitsOf(settings)) {}

std::size_t HttpRequestReader::emptyLines(std::string_view input) {
    std::size_t start = 0;
    while (input.size() - start >= 2 && input.compare(start, 2, "\r\n") == 0) {
        start += 2;
    }
    return start;
}

void HttpRequestReader::begin(std::shared_ptr<HttpExchange> exchange, Clock::time_point now) {
    m_exchange = std::move(exchange);
    m_partStart = now;
}

HttpRequestReader::Step HttpRequestReader::feedHead(std::string_view input) {
    const std::size_t used = m_parser.feed(input);
    switch (m_parser.status()) {
        case HttpRequestParser::Status::needMore:
            return {used, Outcome::needMore};
        case HttpRequestParser::Status::head:
            headArrived();
            return {used, m_parser.head().body == HttpRequestParser::Head::Body::none
                              ? Outcome::whole
                              : Outcome::bodyFollows};
        case HttpRequestParser::Status::done:
        case HttpRequestParser::Status::bad:
            break;
    }
    return {input.size(), Outcome::bad};
}

// The head is complete: it becomes the route's request.
void HttpRequestReader::headArrived() {
    const HttpRequestParser::Head& head = m_parser.head();
    BufferedRequest& request = m_exchange->request;
    request.setMethod(head.method);
    request.setURI(head.target);
    request.setVersion(head.version == 10 ? Poco::Net::HTTPMessage::HTTP_1_0
                                          : Poco::Net::HTTPMessage::HTTP_1_1);
    for (const auto& [name, value] : head.fields) {
        request.add(name, value);
    }
    m_exchange->keepAlive = head.keepAlive;
}

std::uint64_t HttpRequestReader::announcedBody() const {
    const HttpRequestParser::Head& head = m_parser.head();
    return head.body == HttpRequestParser::Head::Body::chunked ? HttpServerSettings::kMaxRequestBody
                                                               : head.length;
}

bool HttpRequestReader::expectsContinue() const {
    const HttpRequestParser::Head& head = m_parser.head();
    return head.expectContinue && head.version == 11;
}

HttpRequestReader::Step HttpRequestReader::feedBody(std::string_view input) {
    const std::size_t used = m_parser.feed(input);
    switch (m_parser.status()) {
        case HttpRequestParser::Status::needMore:
        case HttpRequestParser::Status::head:
            return {used, Outcome::needMore};
        case HttpRequestParser::Status::done:
            return {used, Outcome::whole};
        case HttpRequestParser::Status::bad:
            break;
    }
    return {input.size(), Outcome::bad};
}

bool HttpRequestReader::slowDue(Clock::time_point now, bool inBody) const {
    return now - m_partStart >= (inBody ? m_settings.bodyGrace : m_settings.headGrace);
}

bool HttpRequestReader::tooSlow(Clock::time_point now, bool inBody) const {
    const std::uint64_t bytes = inBody ? m_parser.bodyBytes() : m_headBytes;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - m_partStart).count();
    return bytes * 1000 < m_settings.minBytesPerSecond * static_cast<std::uint64_t>(elapsed);
}

const Poco::Net::HTTPRequest& HttpRequestReader::request() const {
    return m_exchange->request;
}

std::shared_ptr<HttpExchange> HttpRequestReader::takeRequest() {
    std::shared_ptr<HttpExchange> exchange = std::move(m_exchange);
    exchange->request.body() = std::move(m_parser.body());
    m_parser.next();
    return exchange;
}

}  // namespace kvz::host
