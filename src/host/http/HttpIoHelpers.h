#pragma once

#include <asio/error.hpp>

#include <cstddef>
#include <string>

namespace kvz::host::httpio {

// What both directions of an HttpConnection share: telling a full or empty socket from a real
// error, and giving back a buffer that an earlier request or answer made large.

// An input or output buffer larger than this is given back once empty, so idle connections hold
// no memory for what an earlier request needed.
constexpr std::size_t kKeptBufferBytes = 16 * 1024;

inline bool wouldBlock(const asio::error_code& error) {
    return error == asio::error::would_block || error == asio::error::try_again;
}

inline void releaseIfLarge(std::string& buffer) {
    if (buffer.empty() && buffer.capacity() > kKeptBufferBytes) {
        std::string().swap(buffer);
    }
}

}  // namespace kvz::host::httpio
