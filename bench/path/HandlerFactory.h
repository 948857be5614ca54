#pragma once

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>

namespace kvz::bench {

// The request handler factory of a bare Poco::Net::HTTPServer that answers every request with a
// new `Handler` (default-constructed; the server deletes it after the request).
template <class Handler>
class HandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
  public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest&) override {
        return new Handler;
    }
};

}  // namespace kvz::bench
