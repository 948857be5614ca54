#pragma once

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SocketAddress.h>

#include <atomic>
#include <utility>

#include "host/http/BufferedRequest.h"
#include "host/http/BufferedResponse.h"

namespace kvz::host {

// One request and the response a route handler writes for it, with what the connection decided
// about it. Made by the connection on its I/O thread when a head arrives; once the body is whole
// it goes (by std::shared_ptr) to one worker thread, which alone uses it until it has turned the
// response into bytes. The params must outlive it.
//
// A request waits for a worker only so long: the worker that takes it in time and the I/O thread
// that finds its time passed both try to claim it, and only the first one to do so goes on with
// it (the worker runs the route; the I/O thread answers 503), so it is answered exactly once.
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

    enum class Claim : int { waiting, started, expired };
    // True for the first claim only.
    bool claim(Claim by) {
        int expected = static_cast<int>(Claim::waiting);
        return m_claim.compare_exchange_strong(expected, static_cast<int>(by));
    }

  private:
    std::atomic<int> m_claim{static_cast<int>(Claim::waiting)};
};

}  // namespace kvz::host
