#include "host/http/HttpAnswer.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Net/HTTPMessage.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>

#include <ctime>

#include "host/http/BufferedResponse.h"
#include "kvz/Common.h"

namespace kvz::host {
namespace {

using Poco::Net::HTTPMessage;

// The Date field, formatted once a second per thread.
const std::string& dateNow() {
    thread_local std::time_t second = 0;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != second || text.empty()) {
        second = now;
        text = Poco::DateTimeFormatter::format(Poco::Timestamp::fromEpochTime(now),
                                               Poco::DateTimeFormat::HTTP_FORMAT);
    }
    return text;
}

bool belongsToConnection(const std::string& name) {
    return Poco::icompare(name, HTTPMessage::CONTENT_LENGTH) == 0 ||
           Poco::icompare(name, HTTPMessage::TRANSFER_ENCODING) == 0 ||
           Poco::icompare(name, HTTPMessage::CONNECTION) == 0;
}

void field(std::string& out, std::string_view name, std::string_view value) {
    out.append(name).append(": ").append(value).append("\r\n");
}

// Status line and the fields every answer carries; the caller adds its own and the body.
struct Composer {
    const Poco::Net::HTTPRequest* request;
    bool keepAlive;

    bool http10() const {
        return request != nullptr && request->getVersion() == HTTPMessage::HTTP_1_0;
    }
    bool headOnly() const {
        return request != nullptr && request->getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD;
    }

    void statusLine(std::string& out, int status, const std::string& reason) const {
        out.append(http10() ? "HTTP/1.0 " : "HTTP/1.1 ").append(std::to_string(status));
        out.append(" ").append(reason).append("\r\n");
    }

    void finish(std::string& out, std::string_view body) const {
        field(out, HTTPMessage::CONTENT_LENGTH, std::to_string(body.size()));
        if (!keepAlive) {
            field(out, HTTPMessage::CONNECTION, HTTPMessage::CONNECTION_CLOSE);
        } else if (http10()) {
            field(out, HTTPMessage::CONNECTION, HTTPMessage::CONNECTION_KEEP_ALIVE);
        }
        field(out, "Date", dateNow());
        field(out, "Server", "mukvz-host");
        out.append("\r\n");
        if (!headOnly()) {
            out.append(body);
        }
    }
};

}  // namespace

std::string HttpAnswer::fromResponse(const BufferedResponse& response,
                                     const Poco::Net::HTTPRequest& request, bool keepAlive) {
    const Composer composer{&request, keepAlive};
    const std::string body = response.body();
    std::string out;
    out.reserve(192 + body.size());
    const std::string& reason =
        response.getReason().empty()
            ? Poco::Net::HTTPResponse::getReasonForStatus(response.getStatus())
            : response.getReason();
    composer.statusLine(out, static_cast<int>(response.getStatus()), reason);
    for (const auto& [name, value] : response) {
        if (!belongsToConnection(name)) {
            field(out, name, value);
        }
    }
    if (!response.has(HTTPMessage::CONTENT_TYPE)) {
        field(out, HTTPMessage::CONTENT_TYPE, "application/json");
    }
    composer.finish(out, body);
    return out;
}

std::string HttpAnswer::json(int status, const std::string& message,
                             const Poco::Net::HTTPRequest* request, bool keepAlive,
                             std::chrono::seconds retryAfter) {
    const Composer composer{request, keepAlive};
    const std::string body = makeJsonDefault(-1, message);
    std::string out;
    out.reserve(192 + body.size());
    composer.statusLine(out, status,
                        Poco::Net::HTTPResponse::getReasonForStatus(
                            static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status)));
    field(out, HTTPMessage::CONTENT_TYPE, "application/json");
    if (retryAfter.count() > 0) {
        field(out, "Retry-After", std::to_string(retryAfter.count()));
    }
    composer.finish(out, body);
    return out;
}

int HttpAnswer::statusOf(std::string_view answer) {
    constexpr std::size_t kDigits = sizeof("HTTP/1.1 ") - 1;
    if (answer.size() < kDigits + 3 || answer.substr(0, 5) != "HTTP/") {
        return 0;
    }
    int status = 0;
    for (std::size_t i = kDigits; i < kDigits + 3; ++i) {
        if (answer[i] < '0' || answer[i] > '9') {
            return 0;
        }
        status = status * 10 + (answer[i] - '0');
    }
    return status;
}

}  // namespace kvz::host
