#pragma once

#include <exception>

namespace kvz {

// Thrown by an operation that finds no RPC client: before the first start, after stop, and for an
// MQTT command that reaches a plugin object that is being or has been destroyed. std::exception
// itself carries no message, so this type supplies the text; callers catch it as std::exception.
// A plain value, thrown on whichever thread made the call; what() throws nothing.
class RpcClientNullError : public std::exception {
  public:
    const char* what() const noexcept override { return "rpc client is null"; }
};

}  // namespace kvz
