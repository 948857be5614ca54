#pragma once

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SocketAddress.h>

#include <utility>

#include "host/BufferedRequest.h"
#include "host/BufferedResponse.h"

namespace kvz::host {

// One request and the response a route handler writes for it, with what the connection decided
// about it. Made by the connection on its I/O thread when a head arrives; once the body is whole
// it goes (by std::shared_ptr) to one worker thread, which alone uses it until it has turned the
// response into bytes. The params must outlive it.
struct HttpExchange {
    HttpExchange(const Poco::Net::HTTPServerParams& params, Poco::Net::SocketAddress client,
                 Poco::Net::SocketAddress server)
        : request(response, params, std::move(client), std::move(server)) {}
    HttpExchange(const HttpExchange&) = delete;
    HttpExchange& operator=(const HttpExchange&) = delete;

    BufferedResponse response;
    BufferedRequest request;
    // Whether the connection stays open after the answer.
    bool keepAlive = true;
};

}  // namespace kvz::host
