#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace kvz::host::LogText {

// Bytes from outside (a request line, a path) as they may appear in a log line: printable ASCII
// as it is, a backslash doubled, anything else (control characters, DEL, bytes from 0x80 up) as
// \xHH, so that nothing a client sends can end a line or reach a terminal as a control sequence.
// At most `limit` bytes of the input, then "...".
//
// A pure function; any thread. Throws nothing but std::bad_alloc.
inline std::string escaped(std::string_view bytes, std::size_t limit = 200) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(std::min(bytes.size(), limit) + 8);
    for (const char c : bytes.substr(0, limit)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            text += "\\\\";
        } else if (byte >= 0x20 && byte < 0x7f) {
            text += c;
        } else {
            text += "\\x";
            text += kHex[byte >> 4];
            text += kHex[byte & 0xf];
        }
    }
    if (bytes.size() > limit) {
        text += "...";
    }
    return text;
}

}  // namespace kvz::host::LogText
