#pragma once

#include <Poco/Net/HTTPServerResponse.h>

#include <sstream>
#include <string>

namespace kvz::host {

// The response object handed to a route handler. Everything the handler does (status, headers,
// send() and writing to the stream it returns) lands in memory; nothing reaches the client until
// the host has turned it into bytes (HttpAnswer) after the handler has returned. So the host can
// still answer with an error status when the handler throws halfway, and the handler can never
// send two answers.
//
// Used by one worker thread for one request; owned by the HttpExchange. Throws nothing but
// std::bad_alloc (and sendFile std::runtime_error for a file it cannot open).
class BufferedResponse : public Poco::Net::HTTPServerResponse {
  public:
    BufferedResponse() = default;
    BufferedResponse(const BufferedResponse&) = delete;
    BufferedResponse& operator=(const BufferedResponse&) = delete;

    // The connection has already dealt with "Expect: 100-continue"; nothing to do here.
    void sendContinue() override {}
    std::ostream& send() override;
    void sendFile(const std::string& path, const std::string& mediaType) override;
    void sendBuffer(const void* buffer, std::size_t length) override;
    void redirect(const std::string& uri, HTTPStatus status = HTTP_FOUND) override;
    void requireAuthentication(const std::string& realm) override;
    bool sent() const override { return m_sent; }

    std::string body() const { return m_body.str(); }

  private:
    std::ostringstream m_body;
    bool m_sent = false;
};

}  // namespace kvz::host
