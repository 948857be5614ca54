#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "rpc/frame_header.h"
#include "sim/OperationError.h"

namespace kvz::sim {

class ReplayService;

// Turns one received frame into the bytes of its response frame: maps the function id back to
// the operation name, decodes the one JSON argument, runs the operation and encodes [code, text]
// as a response with the request's call id. Pure: no I/O.
//
// Shared by all sessions of a server and called from the I/O threads at once; it holds only
// read-only tables and the thread-safe ReplayService, which must outlive it. Never throws except
// std::bad_alloc. Every failure message starts with "<operation>: " when the function id names an
// operation.
class FrameResponder {
  public:
    explicit FrameResponder(ReplayService& service);
    FrameResponder(const FrameResponder&) = delete;
    FrameResponder& operator=(const FrameResponder&) = delete;

    // The response frame for a call request, or empty text for a frame that gets no answer
    // (a heartbeat: call id 0 and no body).
    std::string respond(const rpc::frame_header& header, const char* body, std::size_t size) const;

    // The error response for a whole frame of a type that a client may not send.
    std::string rejectType(const rpc::frame_header& header) const;

    // The code-9 response for a call whose answer could not be made (`what` says why).
    std::string internalError(const rpc::frame_header& header, const std::string& what) const;

  private:
    const std::string* nameOf(std::uint32_t functionId) const;  // nullptr for an unknown id
    std::string failure(const rpc::frame_header& request, ErrorCode code,
                        const std::string& what) const;
    std::string answer(const rpc::frame_header& request, int code, const std::string& text) const;

    ReplayService& m_service;
    std::unordered_map<std::uint32_t, std::string> m_names;  // function id to operation name
};

}  // namespace kvz::sim
