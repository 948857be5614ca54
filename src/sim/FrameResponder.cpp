/*
 * Answers call frames by way of a table from function id to operation name, filled once at
 * construction. respond() checks the frame step by step and stops at the first thing wrong, so the
 * service sees only a known operation with a decoded argument. Results and errors leave the same
 * way: failure() puts the operation's name before the message and passes it to answer(), which
 * alone builds frames.
 */
#include "sim/FrameResponder.h"

#include <cstdio>
#include <stdexcept>

#include "operations/Operations.h"
#include "rpc/frame_codec.h"
#include "sim/OperationError.h"
#include "sim/ReplayService.h"

namespace kvz::sim {
namespace {

std::string hex(std::uint32_t value) {
    // The longest text is 0x, eight digits and the terminating zero, 11 bytes; 26 gives
    // 0x0000001A.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

constexpr int codeOf(ErrorCode code) {
    return static_cast<int>(code);
}

}  // namespace

FrameResponder::FrameResponder(ReplayService& service) : m_service(service) {
    for (const Operations::Operation& operation : Operations::kAll) {
        // Should two operations share a function id, emplace keeps the first name.
        m_names.emplace(operation.functionId, operation.name);
    }
}

std::string FrameResponder::respond(const rpc::frame_header& header, const char* body,
                                    std::size_t size) const {
    // Judged before the function id, so that a heartbeat is not answered as an unknown operation.
    if (size == 0) {
        if (header.call_id == 0) {
            return {};
        }
        return failure(header, ErrorCode::malformedRequest, "call request without a body");
    }
    const std::string* name = nameOf(header.function_id);
    if (name == nullptr) {
        return answer(header, codeOf(ErrorCode::unknownOperation),
                      "unknown function id " + hex(header.function_id));
    }
    std::string argument;
    try {
        argument = rpc::decode_call_argument(body, size);
    } catch (const std::invalid_argument& e) {
        return failure(header, ErrorCode::malformedRequest, e.what());
    }
    const ReplayService::Reply reply = m_service.call(*name, argument);
    return answer(header, reply.code, reply.text);
}

std::string FrameResponder::rejectType(const rpc::frame_header& header) const {
    return failure(header, ErrorCode::malformedRequest,
                   "frame type " + std::to_string(header.frame_type) + " is not a call request");
}

std::string FrameResponder::internalError(const rpc::frame_header& header,
                                          const std::string& what) const {
    return failure(header, ErrorCode::internalError, "internal error: " + what);
}

const std::string* FrameResponder::nameOf(std::uint32_t functionId) const {
    const auto found = m_names.find(functionId);
    // The pointer leads into m_names, which does not change after construction, so it stays valid
    // as long as the responder.
    return found == m_names.end() ? nullptr : &found->second;
}

// Failure messages start with the operation that the function id names, when it names one.
std::string FrameResponder::failure(const rpc::frame_header& request, ErrorCode code,
                                    const std::string& what) const {
    const std::string* name = nameOf(request.function_id);
    return answer(request, codeOf(code), name == nullptr ? what : *name + ": " + what);
}

std::string FrameResponder::answer(const rpc::frame_header& request, int code,
                                   const std::string& text) const {
    msgpack::sbuffer body = rpc::encode_result(code, text);
    if (body.size() > rpc::max_body_length) {
        // This calls answer() again, but with a short fixed text in place of the oversized one, so
        // the recursion does not meet the same body twice.
        return failure(request, ErrorCode::internalError,
                       "the result is larger than a frame can carry");
    }
    rpc::frame_header header;
    header.frame_type = rpc::frame_type_call;
    header.body_length = rpc::checked_body_length(body.size());
    header.call_id = request.call_id;
    header.function_id = request.function_id;
    // Sized for header and body at once: the header fills the first frame_header_size bytes, and
    // the replace() below swaps the remaining zeros for a body of equal length.
    std::string frame(rpc::frame_header_size + body.size(), '\0');
    rpc::encode_header(header, reinterpret_cast<std::uint8_t*>(frame.data()));
    frame.replace(rpc::frame_header_size, body.size(), body.data(), body.size());
    return frame;
}

}  // namespace kvz::sim
