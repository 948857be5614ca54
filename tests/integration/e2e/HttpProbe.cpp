/*
 * Sends one HTTP request at a time over a kept-alive session and collects status, two header
 * fields and the whole body into a Reply. An error status is returned like any other; judging it
 * is left to the caller.
 */
#include "e2e/HttpProbe.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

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

}  // namespace kvz::test_support
