#include "rpc/req_result.h"

#include <stdexcept>

#include "rpc/frame_codec.h"

namespace kvz::rpc {

template <>
std::string req_result::decode<std::string>() const {
    if (body.empty()) {
        throw std::logic_error("");
    }
    call_result result = decode_result(body.data(), body.size());
    if (result.code != 0) {
        throw std::logic_error(result.text);
    }
    return std::move(result.text);
}

}  // namespace kvz::rpc
