#include "host/BufferedResponse.h"

#include <Poco/Net/HTTPMessage.h>

#include <fstream>
#include <stdexcept>

namespace kvz::host {

std::ostream& BufferedResponse::send() {
    // A repeated send() returns the same stream, so later output is appended.
    m_sent = true;
    return m_body;
}

void BufferedResponse::sendFile(const std::string& path, const std::string& mediaType) {
    // Opening comes first, so a failure throws before the headers or the sent mark change.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error("cannot open " + path);
    }
    setContentType(mediaType);
    send() << file.rdbuf();
}

void BufferedResponse::sendBuffer(const void* buffer, std::size_t length) {
    send().write(static_cast<const char*>(buffer), static_cast<std::streamsize>(length));
}

void BufferedResponse::redirect(const std::string& uri, HTTPStatus status) {
    setStatusAndReason(status);
    set("Location", uri);
    send();
}

void BufferedResponse::requireAuthentication(const std::string& realm) {
    setStatusAndReason(HTTP_UNAUTHORIZED);
    set("WWW-Authenticate", "Basic realm=\"" + realm + "\"");
    send();
}

void BufferedResponse::commit(Poco::Net::HTTPServerResponse& real) const {
    real.setStatusAndReason(getStatus(), getReason());
    for (const auto& [name, value] : *this) {
        // Framing and connection handling belong to the real response.
        if (Poco::icompare(name, Poco::Net::HTTPMessage::CONTENT_LENGTH) == 0 ||
            Poco::icompare(name, Poco::Net::HTTPMessage::TRANSFER_ENCODING) == 0 ||
            Poco::icompare(name, Poco::Net::HTTPMessage::CONNECTION) == 0) {
            continue;
        }
        real.set(name, value);
    }
    if (!has(Poco::Net::HTTPMessage::CONTENT_TYPE)) {
        real.setContentType("application/json");
    }
    const std::string text = m_body.str();
    real.sendBuffer(text.data(), text.size());
}

}  // namespace kvz::host
