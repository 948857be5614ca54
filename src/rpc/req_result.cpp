#include "rpc/req_result.h"

#include "rpc/call_failure.h"

#include "rpc/frame_codec.h"

namespace kvz::rpc {

template <>
std::string req_result::decode<std::string>() const {
    if (body.empty()) {
        throw service_error("");
    }
    call_result result = decode_result(body.data(), body.size());
    if (result.code != 0) {
        throw service_error(result.text);
    }
    return std::move(result.text);
}

template <>
std::string decode_consuming<std::string>(req_result&& result) {
    std::string& body = result.body;
    if (body.empty()) {
        throw service_error("");
    }
    const result_location where = locate_result(body.data(), body.size());
    if (where.code != 0) {
        std::string message;
        try {
            message = body.substr(where.text_offset, where.text_size);
        } catch (...) {
            throw undecodable_error(unpack_failed_message);
        }
        throw service_error(message);
    }
    body.resize(where.text_offset + where.text_size);
    body.erase(0, where.text_offset);
    return std::move(body);
}

}  // namespace kvz::rpc
