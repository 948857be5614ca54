#pragma once

#include <exception>

#include "rpc/call_failure.h"

namespace kvz {

// Thrown by an operation that finds no RPC client: before the first start, after stop, and for an
// MQTT command that reaches a plugin object that is being or has been destroyed. std::exception
// itself carries no message, so this type supplies the text; callers catch it as std::exception.
// Its kind (rpc::call_error) is no_client, which the metrics and the host's HTTP answer read like
// the link's own failures. A plain value, thrown on whichever thread made the call; what() throws
// nothing.
class RpcClientNullError : public std::exception, public rpc::call_error {
  public:
    const char* what() const noexcept override { return "rpc client is null"; }
    rpc::call_failure kind() const noexcept override { return rpc::call_failure::no_client; }
};

}  // namespace kvz
