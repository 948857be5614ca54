#include "host/HttpRouteHandler.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>

#include <algorithm>
#include <array>
#include <sstream>

#include "host/BufferedRequest.h"
#include "host/BufferedResponse.h"
#include "kvz/Common.h"
#include "kvz/WebApiBasic.h"

namespace kvz::host {
namespace {

using Poco::Net::HTTPResponse;

enum class BodyRead { complete, tooLarge, broken };

// Reads the request body into memory, stopping as soon as it grows past the limit. The bytes go
// straight into the body string: with a known length in one read of that size, otherwise in
// growing steps; no scratch buffer is filled and copied per request.
BodyRead readBody(Poco::Net::HTTPServerRequest& request, std::string& body) {
    std::istream& in = request.stream();
    const std::size_t expected =
        request.hasContentLength() ? static_cast<std::size_t>(request.getContentLength64()) : 0;
    // One more than the announced length, so the one read also meets the end of the body.
    std::size_t step = request.hasContentLength() ? expected + 1 : 4096;
    while (in) {
        const std::size_t used = body.size();
        step = std::min(step, HttpRouteHandler::kMaxRequestBody + 1 - used);
        body.resize(used + step);
        in.read(&body[used], static_cast<std::streamsize>(step));
        const auto count = static_cast<std::size_t>(in.gcount());
        body.resize(used + count);
        if (body.size() > HttpRouteHandler::kMaxRequestBody) {
            return BodyRead::tooLarge;
        }
        step = std::max<std::size_t>(step, body.size());
    }
    if (in.bad()) {
        return BodyRead::broken;
    }
    if (request.hasContentLength() && expected != body.size()) {
        return BodyRead::broken;
    }
    return BodyRead::complete;
}

void reply(Poco::Net::HTTPServerResponse& response, HTTPResponse::HTTPStatus status,
           const std::string& text) {
    response.setStatusAndReason(status);
    response.setContentType("application/json");
    response.sendBuffer(text.data(), text.size());
}

// Refuses a request whose body is too large. The client may still be sending that body, and
// closing a socket with unread input resets the connection, so the client could lose the answer.
// So the answer is written straight to the socket, the sending side is shut, and what still
// arrives is read and dropped for a bounded time before the connection closes.
void refuseAndDrain(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                    const std::string& text) {
    response.setKeepAlive(false);
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    if (impl == nullptr) {
        reply(response, HTTPResponse::HTTP_REQUESTENTITYTOOLARGE, text);
        return;
    }
    HTTPResponse head(request.getVersion(), HTTPResponse::HTTP_REQUESTENTITYTOOLARGE);
    head.setContentType("application/json");
    head.setContentLength(static_cast<std::streamsize>(text.size()));
    head.setKeepAlive(false);
    std::ostringstream out;
    head.write(out);
    out << text;
    const std::string bytes = out.str();
    try {
        Poco::Net::StreamSocket& socket = impl->socket();
        socket.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
        socket.shutdownSend();
        socket.setReceiveTimeout(Poco::Timespan(0, 250 * 1000));
        std::array<char, 64 * 1024> sink{};
        const Poco::Timestamp started;
        while (!started.isElapsed(2 * Poco::Timespan::SECONDS) &&
               socket.receiveBytes(sink.data(), static_cast<int>(sink.size())) > 0) {
        }
    } catch (const Poco::Exception&) {
        // The client went away or stayed silent; either way the connection is done.
    }
}

std::string pathOf(const Poco::URI& uri) {
    return uri.getPath().empty() ? "/" : uri.getPath();
}

}  // namespace

HttpRouteHandler::HttpRouteHandler(std::shared_ptr<WebApiBasic> routes, Poco::Logger& log,
                                   bool tooLarge)
    : m_routes(std::move(routes)), m_log(log), m_tooLarge(tooLarge) {}

void HttpRouteHandler::handleRequest(Poco::Net::HTTPServerRequest& request,
                                     Poco::Net::HTTPServerResponse& response) {
    if (m_tooLarge) {
        refuseTooLarge(request, response);
        return;
    }
    std::string body;
    switch (readBody(request, body)) {
        case BodyRead::tooLarge:
            refuseTooLarge(request, response);
            return;
        case BodyRead::broken:
            m_log.warning("%s %s: request body cut short", request.getMethod(), request.getURI());
            response.setKeepAlive(false);
            return;
        case BodyRead::complete:
            serve(request, response, std::move(body));
            return;
    }
}

void HttpRouteHandler::serve(Poco::Net::HTTPServerRequest& request,
                             Poco::Net::HTTPServerResponse& response, std::string body) {
    Poco::URI uri;
    try {
        uri = Poco::URI(request.getURI());
    } catch (const Poco::SyntaxException& e) {
        reply(response, HTTPResponse::HTTP_BAD_REQUEST, makeJsonDefault(-1, e.displayText()));
        return;
    }
    const std::string path = pathOf(uri);
    const WebApiBasic::Handler handler = m_routes->find(path);
    if (!handler) {
        reply(response, HTTPResponse::HTTP_NOT_FOUND, makeJsonDefault(-1, "no route for " + path));
        return;
    }
    WebApiBasic::RouteParams params;
    for (const auto& [name, value] : uri.getQueryParameters()) {
        params.emplace(name, value);
    }
    BufferedResponse buffered;
    BufferedRequest buffered_request(request, buffered, std::move(body));
    try {
        handler(buffered_request, buffered, params);
    } catch (const Poco::Exception& e) {
        fail(request, response, path, e.displayText());
        return;
    } catch (const std::exception& e) {
        fail(request, response, path, e.what());
        return;
    } catch (...) {
        fail(request, response, path, "unknown exception");
        return;
    }
    buffered.commit(response);
}

void HttpRouteHandler::fail(Poco::Net::HTTPServerRequest& request,
                            Poco::Net::HTTPServerResponse& response, const std::string& path,
                            const std::string& what) {
    const bool timeout = what == "timeout or deferred";
    m_log.warning("%s %s failed: %s", request.getMethod(), path, what);
    reply(response, timeout ? HTTPResponse::HTTP_GATEWAY_TIMEOUT : HTTPResponse::HTTP_BAD_GATEWAY,
          makeJsonDefault(-1, what));
}

void HttpRouteHandler::refuseTooLarge(Poco::Net::HTTPServerRequest& request,
                                      Poco::Net::HTTPServerResponse& response) {
    m_log.warning("%s %s: request body over 16 MiB refused", request.getMethod(), request.getURI());
    refuseAndDrain(request, response, makeJsonDefault(-1, "request body over 16 MiB"));
}

}  // namespace kvz::host
