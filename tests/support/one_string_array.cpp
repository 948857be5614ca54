#include "support/one_string_array.h"

namespace kvz::test_support {
namespace {

std::size_t big_endian(const std::uint8_t* p, std::size_t width) {
    std::size_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = (value << 8) | p[i];
    }
    return value;
}

// The bytes of a str or bin header that starts with `type`, or 0 for another type. A fixstr
// carries its length in its first byte; the others in the 1, 2 or 4 bytes after it.
std::size_t header_size(std::uint8_t type) {
    if ((type & 0xE0) == 0xA0) {
        return 1;
    }
    switch (type) {
        case 0xD9:  // str 8
        case 0xC4:  // bin 8
            return 2;
        case 0xDA:  // str 16
        case 0xC5:  // bin 16
            return 3;
        case 0xDB:  // str 32
        case 0xC6:  // bin 32
            return 5;
        default:
            return 0;
    }
}

}  // namespace

bool one_string_array(const std::uint8_t* body, std::size_t size) {
    if (size < 2 || body[0] != 0x91) {
        return false;
    }
    const std::uint8_t* p = body + 1;
    const std::size_t rest = size - 1;
    const std::size_t head = header_size(p[0]);
    if (head == 0 || rest < head) {
        return false;
    }
    const std::size_t length = head == 1 ? std::size_t{p[0] & 0x1Fu} : big_endian(p + 1, head - 1);
    return head + length == rest;
}

}  // namespace kvz::test_support
