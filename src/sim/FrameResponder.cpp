#include "sim/FrameResponder.h"

#include <cstdio>
#include <stdexcept>

#include "rpc/frame_codec.h"
#include "sim/OperationError.h"
#include "sim/ReplayService.h"

namespace kvz::sim {
namespace {

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
    return text;
}

}  // namespace

FrameResponder::FrameResponder(ReplayService& service) : m_service(service) {
    for (const std::string& name : ReplayService::operationNames()) {
        m_names.emplace(rpc::rpc_function_id(name), name);
    }
}

std::string FrameResponder::respond(const rpc::frame_header& header, const char* body,
                                    std::size_t size) const {
    if (size == 0) {
        if (header.call_id == 0) {
            return {};
        }
        return answer(header, static_cast<int>(ErrorCode::malformedRequest),
                      "call request without a body");
    }
    const auto name = m_names.find(header.function_id);
    if (name == m_names.end()) {
        return answer(header, static_cast<int>(ErrorCode::unknownOperation),
                      "unknown function id " + hex(header.function_id));
    }
    std::string argument;
    try {
        argument = rpc::decode_call_argument(body, size);
    } catch (const std::invalid_argument& e) {
        return answer(header, static_cast<int>(ErrorCode::malformedRequest),
                      name->second + ": " + e.what());
    }
    const ReplayService::Reply reply = m_service.call(name->second, argument);
    return answer(header, reply.code, reply.text);
}

std::string FrameResponder::rejectType(const rpc::frame_header& header) const {
    return answer(header, static_cast<int>(ErrorCode::malformedRequest),
                  "frame type " + std::to_string(header.frame_type) + " is not a call request");
}

std::string FrameResponder::answer(const rpc::frame_header& request, int code,
                                   const std::string& text) const {
    msgpack::sbuffer body = rpc::encode_result(code, text);
    if (body.size() > rpc::max_body_length) {
        body = rpc::encode_result(static_cast<int>(ErrorCode::internalError),
                                  "the result is larger than a frame can carry");
    }
    rpc::frame_header header;
    header.frame_type = rpc::frame_type_call;
    header.body_length = rpc::checked_body_length(body.size());
    header.call_id = request.call_id;
    header.function_id = request.function_id;
    std::string frame(rpc::frame_header_size + body.size(), '\0');
    rpc::encode_header(header, reinterpret_cast<std::uint8_t*>(frame.data()));
    frame.replace(rpc::frame_header_size, body.size(), body.data(), body.size());
    return frame;
}

}  // namespace kvz::sim
