#pragma once

// The pure codec of the RPC link: function ids, MessagePack bodies of both sides, and a frame
// parser that splits a byte buffer into frames. No state and no I/O: every function may be called
// from any thread at any time. The client and every server of the link use these, so the wire
// format is written once.
//
// Bodies:
//   call request   [argument, ...]       one element per argument; here always one JSON string
//   response       [code, text, ...]     code a signed 32-bit integer, text a str or bin
//   publication    [code, key, data]     code a signed 32-bit integer, key and data str or bin
// Decoding never allocates more than the body itself can justify: declared element counts are not
// trusted (nothing is reserved for them) and nesting is limited to max_body_depth.

#include <msgpack.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "rpc/frame_header.h"

namespace kvz::rpc {

// Capacity an argument buffer starts with; msgpack::sbuffer doubles it whenever an append does not
// fit.
constexpr std::size_t argument_buffer_capacity = 2048;

// Deepest nesting of arrays and maps that a decoder accepts inside a body.
constexpr std::size_t max_body_depth = 32;

// The message of every response decoding failure.
constexpr const char* unpack_failed_message = "unpack failed: Args not match!";

// Function id of an RPC name: the first four bytes of the MD5 digest of the name's bytes (no
// terminator), read big-endian. "getConfig" gives 0x4641384E. Computed afresh on every call.
// Throws only what Poco::MD5Engine throws (nothing in practice).
std::uint32_t rpc_function_id(const std::string& name);

// Bytes that an argument's encoding is known to need: a string's data and its longest header.
// Other types are left to the buffer's growth.
inline std::size_t encoded_size_hint(const std::string& text) {
    return text.size() + 5;
}
template <typename T>
std::size_t encoded_size_hint(const T&) {
    return 0;
}

// Packs the arguments of a call into its body: an array header for their count, then each
// argument's MessagePack encoding (strings with their shortest header, bytes unchanged). The
// buffer starts at argument_buffer_capacity, or at the size that the arguments are known to need
// when that is larger (a large argument is then copied once instead of once per doubling), grows by
// doubling, and is handed on by move, never copied.
// Throws what msgpack::pack throws, e.g. its container-size error for a string of more than
// 4,294,967,295 bytes, and std::bad_alloc.
template <typename... Args>
msgpack::sbuffer encode_arguments(const Args&... args) {
    const std::size_t known = (std::size_t{5} + ... + encoded_size_hint(args));
    msgpack::sbuffer body(known > argument_buffer_capacity ? known : argument_buffer_capacity);
    msgpack::packer<msgpack::sbuffer> packer(body);
    packer.pack_array(static_cast<std::uint32_t>(sizeof...(Args)));
    (packer.pack(args), ...);
    return body;
}

// The body_length field for a body of `size` bytes. Throws std::length_error when the size does not
// fit the header's unsigned 32-bit length.
std::uint32_t checked_body_length(std::size_t size);

// The body_length field for a call body that this side is about to send: at most max_body_length,
// the longest body a receiver of the link accepts (a peer closes the connection on a longer one).
// Throws too_large_error (a std::length_error) "call body of N bytes exceeds the link's limit of
// 10485759 bytes" otherwise.
std::uint32_t sendable_body_length(std::size_t size);

// A response body, decoded.
struct call_result {
    std::int32_t code = 0;  // 0 success; element 0, or 0 when the array is empty
    std::string text;       // element 1, or empty when the array is shorter
};

// Where the parts of a response body are: its result code, and the text as a range of the body.
struct result_location {
    std::int32_t code = 0;
    std::size_t text_offset = 0;  // 0 with text_size 0 when the array has no element 1
    std::size_t text_size = 0;
};

// Validates a response body exactly as decode_result does, without copying the text. Throws
// undecodable_error(unpack_failed_message), a std::invalid_argument (rpc/call_failure.h), on every
// failure.
result_location locate_result(const char* body, std::size_t size);

// Decodes a response body: the first MessagePack value must be an array whose element 0, if
// present, is an integer in the signed 32-bit range and whose element 1, if present, is a str or
// bin; later elements may be anything and bytes after the value are ignored. Throws
// undecodable_error(unpack_failed_message), a std::invalid_argument (rpc/call_failure.h), on every
// failure, std::bad_alloc included.
call_result decode_result(const char* body, std::size_t size);

// A publication body, decoded.
struct publication {
    std::int32_t code = 0;
    std::string key;
    std::string data;
};

// Decodes a publication body: like decode_result, with elements 1 and 2 str or bin when present.
// Throws undecodable_error(unpack_failed_message), a std::invalid_argument (rpc/call_failure.h), on
// every failure.
publication decode_publication(const char* body, std::size_t size);

// Server side: the one string argument of a call request body, i.e. element 0 of an array with at
// least one element, taken from str or bin. Further elements are ignored. Throws
// std::invalid_argument with a message saying what is wrong ("call body is not a MessagePack
// array", "call body has no argument", "call argument is not a string") on every malformed body.
std::string decode_call_argument(const char* body, std::size_t size);

// Server side: a response body [code, text].
msgpack::sbuffer encode_result(std::int32_t code, const std::string& text);

// Server side: a publication body [code, key, data].
msgpack::sbuffer encode_publication(std::int32_t code, const std::string& key,
                                    const std::string& data);

// What one side of the link accepts in a received header. A frame is valid when its body_length
// lies in [min_body_length, max_body_length] and its frame_type is at most max_frame_type.
struct frame_rules {
    std::uint32_t min_body_length;
    std::uint32_t max_body_length;
    std::uint8_t max_frame_type;
};

// Frames a client accepts: responses and publications with a body of 1 to 10,485,759 bytes.
constexpr frame_rules client_frame_rules{min_body_length, max_body_length, frame_type_publication};

// Frames a server accepts: call requests and heartbeats (empty body), type 0 only.
constexpr frame_rules server_frame_rules{0, max_body_length, frame_type_call};

enum class frame_status {
    complete,    // a whole valid frame starts the buffer
    need_more,   // the buffer holds the start of a frame; `size` says how many bytes it needs
    bad_length,  // the header's body_length breaks the rules; the body is not waited for
    bad_type,    // the whole frame is there but its frame_type breaks the rules
};

struct parsed_frame {
    frame_status status = frame_status::need_more;
    bool has_header = false;  // the 20 header bytes were present and `header` is filled in
    frame_header header;
    const char* body = nullptr;  // complete and bad_type: the body inside the caller's buffer
    // complete and bad_type: header plus body, the bytes to consume; need_more: the bytes the frame
    // needs in total (frame_header_size while the header is incomplete); bad_length: 0.
    std::size_t size = 0;
};

// Looks at the first frame in data[0, size). Never reads past `size`, never allocates, never
// throws. The caller consumes `size` bytes after complete (and after bad_type, if it goes on at
// all), and calls again when more bytes have arrived after need_more. frame_type is judged only
// once the body is complete, body_length as soon as the header is.
parsed_frame parse_frame(const char* data, std::size_t size, const frame_rules& rules);

}  // namespace kvz::rpc
