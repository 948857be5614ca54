#include "e2e/HttpProbe.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <sstream>

namespace kvz::test_support {

HttpProbe::HttpProbe(unsigned short port, int timeoutSeconds) : m_session("127.0.0.1", port) {
    m_session.setKeepAlive(true);
    m_session.setTimeout(Poco::Timespan(timeoutSeconds, 0));
}

HttpProbe::Reply HttpProbe::request(const std::string& method, const std::string& path,
                                    const std::string& body) {
    Poco::Net::HTTPRequest request(method, path, Poco::Net::HTTPMessage::HTTP_1_1);
    request.setKeepAlive(true);
    // A POST without a body still states its length, as 0, while a GET without one carries neither
    // field.
    if (!body.empty() || method == "POST") {
        request.setContentLength(static_cast<std::streamsize>(body.size()));
        request.setContentType("application/json");
    }
    m_session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = m_session.receiveResponse(response);
    Reply reply;
    reply.status = static_cast<int>(response.getStatus());
    reply.contentType = response.getContentType();
    reply.retryAfter = response.get("Retry-After", "");
    std::ostringstream text;
    // The body is read to its end, since leftover bytes would stand in the way of the next
    // response on this connection.
    Poco::StreamCopier::copyStream(in, text);
    reply.body = text.str();
    return reply;
}

std::string rawStatusLine(unsigned short port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(bytes.size())) {
        char chunk[4096];
        for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) {
            answer.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

}  // namespace kvz::test_support
