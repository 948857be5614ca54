#include "host/BufferedRequest.h"

#include <utility>

#include "host/BufferedResponse.h"

namespace kvz::host {

BufferedRequest::BufferedRequest(Poco::Net::HTTPServerRequest& real, BufferedResponse& response,
                                 std::string body)
    : m_real(real), m_response(response), m_body(std::move(body)) {
    setMethod(real.getMethod());
    setURI(real.getURI());
    setVersion(real.getVersion());
    for (const auto& [name, value] : real) {
        add(name, value);
    }
}

const Poco::Net::SocketAddress& BufferedRequest::clientAddress() const {
    return m_real.clientAddress();
}

const Poco::Net::SocketAddress& BufferedRequest::serverAddress() const {
    return m_real.serverAddress();
}

const Poco::Net::HTTPServerParams& BufferedRequest::serverParams() const {
    return m_real.serverParams();
}

Poco::Net::HTTPServerResponse& BufferedRequest::response() const {
    return m_response;
}

bool BufferedRequest::secure() const {
    return m_real.secure();
}

}  // namespace kvz::host
