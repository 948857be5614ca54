#pragma once

#include <Poco/MemoryStream.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/SocketAddress.h>

#include <optional>
#include <string>

namespace kvz::host {

class BufferedResponse;

// The request object handed to a route handler: method, URI, version and header fields as the
// connection read them, and a body that the connection has already received whole (within the
// size limit) into memory. Its response() is the BufferedResponse the handler writes to.
//
// Filled on the connection's I/O thread, then handed over with the request to one worker thread,
// which alone uses it from then on. Owned by the HttpExchange; the params must outlive it.
// Throws nothing but std::bad_alloc.
class BufferedRequest : public Poco::Net::HTTPServerRequest {
  public:
    BufferedRequest(BufferedResponse& response, const Poco::Net::HTTPServerParams& params,
                    Poco::Net::SocketAddress client, Poco::Net::SocketAddress server);
    BufferedRequest(const BufferedRequest&) = delete;
    BufferedRequest& operator=(const BufferedRequest&) = delete;

    // The body as received so far; complete once the request goes to a worker.
    std::string& body() { return m_body; }

    // Reads the body; the first call fixes it (later changes to body() are not seen).
    std::istream& stream() override;
    const Poco::Net::SocketAddress& clientAddress() const override { return m_client; }
    const Poco::Net::SocketAddress& serverAddress() const override { return m_server; }
    const Poco::Net::HTTPServerParams& serverParams() const override { return m_params; }
    Poco::Net::HTTPServerResponse& response() const override;
    bool secure() const override { return false; }

  private:
    BufferedResponse& m_response;
    const Poco::Net::HTTPServerParams& m_params;
    Poco::Net::SocketAddress m_client;
    Poco::Net::SocketAddress m_server;
    std::string m_body;
    std::optional<Poco::MemoryInputStream> m_stream;
};

}  // namespace kvz::host
