#pragma once

// The 20-byte header that starts every frame of the RPC link, and its byte-exact encoding.
//
// Layout (every multi-byte field little-endian, whatever the machine):
//   offset 0  magic        u8   39 when written by this system; never examined on receipt
//   offset 1  frame_type   u8   0 call (request, response or heartbeat), 1 publication
//   offset 2  padding      u16  written as zero, ignored on receipt
//   offset 4  body_length  u32  body bytes that follow the header
//   offset 8  call_id      u64  id of the call a frame belongs to; 0 in a heartbeat
//   offset 16 function_id  u32  rpc_function_id of the RPC name; 0 in a heartbeat
//
// Plain data and pure functions: no state, no I/O, nothing throws. Safe on any thread.

#include <array>
#include <cstddef>
#include <cstdint>

namespace kvz::rpc {

constexpr std::size_t frame_header_size = 20;
constexpr std::uint8_t frame_magic = 39;

constexpr std::uint8_t frame_type_call = 0;
constexpr std::uint8_t frame_type_publication = 1;

// Received bodies must be 1 to max_body_length bytes long; body_length_limit (10 MiB) is the first
// length that is rejected.
constexpr std::uint32_t min_body_length = 1;
constexpr std::uint32_t body_length_limit = 10u * 1024u * 1024u;
constexpr std::uint32_t max_body_length = body_length_limit - 1;

struct frame_header {
    std::uint8_t magic = frame_magic;
    std::uint8_t frame_type = frame_type_call;
    std::uint32_t body_length = 0;
    std::uint64_t call_id = 0;
    std::uint32_t function_id = 0;
};

using header_bytes = std::array<std::uint8_t, frame_header_size>;

namespace detail {

inline void store_le(std::uint8_t* out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

inline std::uint64_t load_le(const std::uint8_t* in, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    }
    return value;
}

}  // namespace detail

// Writes `header` into the 20 bytes at `out`; the padding is written as zero.
inline void encode_header(const frame_header& header, std::uint8_t* out) {
    out[0] = header.magic;
    out[1] = header.frame_type;
    out[2] = 0;
    out[3] = 0;
    detail::store_le(out + 4, header.body_length, 4);
    detail::store_le(out + 8, header.call_id, 8);
    detail::store_le(out + 16, header.function_id, 4);
}

// Gives the 20 bytes of `header`; the padding is written as zero.
inline header_bytes encode_header(const frame_header& header) {
    header_bytes bytes{};
    encode_header(header, bytes.data());
    return bytes;
}

// Reads a header from the 20 bytes at `bytes`. Validates nothing: the receiver checks frame_type
// and body_length (see parse_frame in frame_codec.h).
inline frame_header decode_header(const std::uint8_t* bytes) {
    frame_header header;
    header.magic = bytes[0];
    header.frame_type = bytes[1];
    header.body_length = static_cast<std::uint32_t>(detail::load_le(bytes + 4, 4));
    header.call_id = detail::load_le(bytes + 8, 8);
    header.function_id = static_cast<std::uint32_t>(detail::load_le(bytes + 16, 4));
    return header;
}

inline frame_header decode_header(const char* bytes) {
    return decode_header(reinterpret_cast<const std::uint8_t*>(bytes));
}

inline frame_header decode_header(const header_bytes& bytes) {
    return decode_header(bytes.data());
}

}  // namespace kvz::rpc
