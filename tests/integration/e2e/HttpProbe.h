#pragma once

#include <Poco/Net/HTTPClientSession.h>

#include <string>

namespace kvz::test_support {

// A test's own HTTP client (Poco::Net::HTTPClientSession) for one server on 127.0.0.1, keeping
// its connection alive between requests.
//
// Used by one test thread. request() throws Poco::Net exceptions when the exchange fails.
class HttpProbe {
  public:
    struct Reply {
        int status = 0;
        std::string contentType;
        std::string retryAfter;  // the Retry-After field; empty without one
        std::string body;
    };

    explicit HttpProbe(unsigned short port, int timeoutSeconds = 20);
    HttpProbe(const HttpProbe&) = delete;
    HttpProbe& operator=(const HttpProbe&) = delete;

    Reply request(const std::string& method, const std::string& path, const std::string& body = "");
    Reply post(const std::string& path, const std::string& body) {
        return request("POST", path, body);
    }

  private:
    Poco::Net::HTTPClientSession m_session;
};

// Sends `bytes` as they are on a connection of its own to 127.0.0.1:`port` and reads until the
// server closes (or 10 s pass); returns the answer's status line, or empty when none came.
std::string rawStatusLine(unsigned short port, const std::string& bytes);

}  // namespace kvz::test_support
