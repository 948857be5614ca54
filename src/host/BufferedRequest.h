#pragma once

#include <Poco/Net/HTTPServerRequest.h>

#include <sstream>
#include <string>

namespace kvz::host {

class BufferedResponse;

// The request object handed to a route handler: method, URI, version and headers copied from the
// real request, and a body that the host has already read (within its size limit) into memory.
// Its response() is the BufferedResponse the handler writes to.
//
// Used by one server thread for one request; owned by the request handler (on its stack), and
// must not outlive the real request it was copied from. Throws nothing but std::bad_alloc.
class BufferedRequest : public Poco::Net::HTTPServerRequest {
  public:
    BufferedRequest(Poco::Net::HTTPServerRequest& real, BufferedResponse& response,
                    std::string body);
    BufferedRequest(const BufferedRequest&) = delete;
    BufferedRequest& operator=(const BufferedRequest&) = delete;

    std::istream& stream() override { return m_body; }
    const Poco::Net::SocketAddress& clientAddress() const override;
    const Poco::Net::SocketAddress& serverAddress() const override;
    const Poco::Net::HTTPServerParams& serverParams() const override;
    Poco::Net::HTTPServerResponse& response() const override;
    bool secure() const override;

  private:
    Poco::Net::HTTPServerRequest& m_real;
    BufferedResponse& m_response;
    std::istringstream m_body;
};

}  // namespace kvz::host
