#pragma once

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SocketAddress.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace kvz::test_support {

// A server response that keeps what the handler writes. Counts send() calls, so a test can tell
// "nothing written" from "an empty body written". Single-threaded, like the real one.
class FakeResponse : public Poco::Net::HTTPServerResponse {
  public:
    void sendContinue() override {}
    std::ostream& send() override {
        ++m_sends;
        return m_body;
    }
    void sendFile(const std::string&, const std::string&) override {
        throw std::logic_error("not used by the plugin");
    }
    void sendBuffer(const void*, std::size_t) override {
        throw std::logic_error("not used by the plugin");
    }
    void redirect(const std::string&, HTTPStatus) override {
        throw std::logic_error("not used by the plugin");
    }
    void requireAuthentication(const std::string&) override {
        throw std::logic_error("not used by the plugin");
    }
    bool sent() const override { return m_sends > 0; }

    int sends() const { return m_sends; }
    std::string body() const { return m_body.str(); }

  private:
    std::ostringstream m_body;
    int m_sends = 0;
};

// A server request with a given method and body. With failBody set, stream() throws, as a broken
// connection would while the body is read.
class FakeRequest : public Poco::Net::HTTPServerRequest {
  public:
    FakeRequest(const std::string& method, const std::string& body, bool failBody = false)
        : m_body(body), m_params(new Poco::Net::HTTPServerParams), m_failBody(failBody) {
        setMethod(method);
        setURI("/");
    }

    std::istream& stream() override {
        if (m_failBody) {
            throw std::runtime_error("body read failed");
        }
        return m_body;
    }
    const Poco::Net::SocketAddress& clientAddress() const override { return m_address; }
    const Poco::Net::SocketAddress& serverAddress() const override { return m_address; }
    const Poco::Net::HTTPServerParams& serverParams() const override { return *m_params; }
    Poco::Net::HTTPServerResponse& response() const override { return m_response; }
    bool secure() const override { return false; }

  private:
    std::istringstream m_body;
    Poco::Net::SocketAddress m_address;
    Poco::Net::HTTPServerParams::Ptr m_params;
    mutable FakeResponse m_response;
    bool m_failBody;
};

}  // namespace kvz::test_support
