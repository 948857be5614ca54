#include "host/http/HttpRequestReader.h"

#include <Poco/Net/HTTPMessage.h>
#include <Poco/Net/HTTPResponse.h>

#include <string>
#include <utility>

#include "host/http/HttpAnswer.h"
#include "host/http/HttpConnection.h"
#include "host/http/HttpExchange.h"
#include "host/http/HttpService.h"

namespace kvz::host {
namespace {

using Poco::Net::HTTPResponse;
using Phase = HttpConnection::Phase;

HttpRequestParser::Limits limitsOf(const HttpServerSettings& settings) {
    return {settings.maxHeadBytes, settings.maxHeadFields, HttpServerSettings::kMaxRequestBody,
            settings.maxTargetBytes};
}

std::uint64_t aboveAllowance(std::uint64_t bytes, std::uint64_t allowance) {
    return bytes > allowance ? bytes - allowance : 0;
}

}  // namespace

HttpRequestReader::HttpRequestReader(HttpConnection& connection, const HttpServerSettings& settings)
    : m_connection(connection), m_settings(settings), m_parser(limitsOf(settings)) {}

std::size_t HttpRequestReader::progress(std::string_view input) {
    std::size_t used = 0;
    for (;;) {
        const std::string_view rest = input.substr(used);
        switch (m_connection.m_phase) {
            case Phase::idle: {
                // Empty lines between requests are allowed and skipped.
                std::size_t start = 0;
                while (rest.size() - start >= 2 && rest.compare(start, 2, "\r\n") == 0) {
                    start += 2;
                }
                used += start;
                if (start == rest.size()) {
                    return used;
                }
                startRequest();
                break;
            }
            case Phase::head:
                used += takeHead(rest);
                if (m_connection.m_phase == Phase::head) {
                    return used;
                }
                break;
            case Phase::body:
                used += takeBody(rest);
                if (m_connection.m_phase == Phase::body) {
                    return used;
                }
                break;
            default:
                return used;
        }
    }
}

void HttpRequestReader::startRequest() {
    m_exchange = std::make_shared<HttpExchange>(*m_connection.m_service.params,
                                                m_connection.m_client, m_connection.m_server);
    m_connection.setPhase(Phase::head);
}

std::size_t HttpRequestReader::takeHead(std::string_view input) {
    const std::size_t used = m_parser.feed(input);
    switch (m_parser.status()) {
        case HttpRequestParser::Status::needMore:
            return used;
        case HttpRequestParser::Status::head:
            headArrived(input.size() == used);
            return used;
        case HttpRequestParser::Status::done:
        case HttpRequestParser::Status::bad:
            break;
    }
    m_connection.m_writer.refuse(m_parser.errorStatus(), m_parser.error(), nullptr);
    return input.size();
}

// The head is complete: it becomes the route's request, and the body follows, if any.
void HttpRequestReader::headArrived(bool bodyWaiting) {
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
    if (head.body == HttpRequestParser::Head::Body::none) {
        m_connection.m_writer.dispatch(takeRequest());
        return;
    }
    HttpSlots::beginBody(*m_connection.m_slot,
                         head.body == HttpRequestParser::Head::Body::chunked
                             ? HttpServerSettings::kMaxRequestBody
                             : head.length,
                         Clock::now());
    m_connection.setPhase(Phase::body);
    if (bodyWaiting && head.expectContinue && head.version == 11) {
        m_connection.m_writer.send(std::string(HttpAnswer::continueLine()));
    }
}

std::size_t HttpRequestReader::takeBody(std::string_view input) {
    const std::uint64_t before = m_parser.bodyBytes();
    const std::size_t used = m_parser.feed(input);
    const std::uint64_t after = m_parser.bodyBytes();
    if (after > before && !chargeBody(before, after)) {
        return input.size();
    }
    switch (m_parser.status()) {
        case HttpRequestParser::Status::needMore:
        case HttpRequestParser::Status::head:
            return used;
        case HttpRequestParser::Status::done:
            m_connection.m_writer.dispatch(takeRequest());
            return used;
        case HttpRequestParser::Status::bad:
            break;
    }
    m_connection.m_writer.refuse(m_parser.errorStatus(), m_parser.error(), &m_exchange->request);
    return input.size();
}

// Body bytes arrived: progress for the slot, and what goes beyond the allowance against the
// budget; false when the budget has no room and the request was refused.
bool HttpRequestReader::chargeBody(std::uint64_t before, std::uint64_t after) {
    const Clock::time_point now = Clock::now();
    HttpSlots::Slot& slot = *m_connection.m_slot;
    HttpSlots::received(slot, after);
    HttpSlots::enter(slot, HttpSlots::State::body, now);
    const std::uint64_t allowance = m_settings.bodyAllowance;
    const std::uint64_t more = aboveAllowance(after, allowance) - aboveAllowance(before, allowance);
    if (more == 0 || m_connection.m_service.slots.charge(slot, more, now)) {
        return true;
    }
    m_connection.m_service.note(HttpService::Note::overBudget);
    m_connection.m_writer.refuse(
        HTTPResponse::HTTP_SERVICE_UNAVAILABLE,
        "server busy: request bodies hold all the memory set aside for them", &m_exchange->request,
        true);
    return false;
}

bool HttpRequestReader::slowDue(Clock::time_point now) const {
    const Phase phase = m_connection.m_phase;
    return (phase == Phase::head && now - m_phaseStart >= m_settings.headGrace) ||
           (phase == Phase::body && now - m_phaseStart >= m_settings.bodyGrace);
}

bool HttpRequestReader::tooSlow(Clock::time_point now) const {
    const std::uint64_t bytes =
        m_connection.m_phase == Phase::head ? m_headBytes : m_parser.bodyBytes();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - m_phaseStart).count();
    return bytes * 1000 < m_settings.minBytesPerSecond * static_cast<std::uint64_t>(elapsed);
}

const Poco::Net::HTTPRequest* HttpRequestReader::requestSoFar() const {
    return m_connection.m_phase == Phase::body ? &m_exchange->request : nullptr;
}

std::shared_ptr<HttpExchange> HttpRequestReader::takeRequest() {
    std::shared_ptr<HttpExchange> exchange = std::move(m_exchange);
    exchange->request.body() = std::move(m_parser.body());
    m_parser.next();
    return exchange;
}

}  // namespace kvz::host
