#include "host/http/BufferedRequest.h"

#include <utility>

#include "host/http/BufferedResponse.h"

namespace kvz::host {

BufferedRequest::BufferedRequest(BufferedResponse& response,
                                 const Poco::Net::HTTPServerParams& params,
                                 Poco::Net::SocketAddress client, Poco::Net::SocketAddress server)
    : m_response(response),
      m_params(params),
      m_client(std::move(client)),
      m_server(std::move(server)) {}

std::istream& BufferedRequest::stream() {
    if (!m_stream) {
        m_stream.emplace(m_body.data(), m_body.size());
    }
    return *m_stream;
}

Poco::Net::HTTPServerResponse& BufferedRequest::response() const {
    return m_response;
}

}  // namespace kvz::host
