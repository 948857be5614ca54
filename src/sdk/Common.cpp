#include "kvz/Common.h"

#include <Poco/JSON/Stringifier.h>

#include <array>
#include <atomic>
#include <sstream>
#include <string_view>

namespace kvz {
namespace {

// The length of the well-formed UTF-8 sequence at the start of `text` (no overlong form, no
// surrogate, nothing above U+10FFFF), or 0 when its first byte starts none.
std::size_t utf8SequenceLength(std::string_view text) {
    const auto first = static_cast<unsigned char>(text[0]);
    if (first < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (first >= 0xc2 && first <= 0xdf) {
        length = 2;
    } else if (first >= 0xe0 && first <= 0xef) {
        length = 3;
        low = first == 0xe0 ? 0xa0 : 0x80;
        high = first == 0xed ? 0x9f : 0xbf;
    } else if (first >= 0xf0 && first <= 0xf4) {
        length = 4;
        low = first == 0xf0 ? 0x90 : 0x80;
        high = first == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (text.size() < length) {
        return 0;
    }
    const auto second = static_cast<unsigned char>(text[1]);
    if (second < low || second > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if (next < 0x80 || next > 0xbf) {
            return 0;
        }
    }
    return length;
}

// The text with every byte that is not part of well-formed UTF-8 written as the four characters
// \xHH, so that any bytes (a client's path, an exception's text quoting a client's body) make a
// valid string.
std::string wellFormed(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t length = utf8SequenceLength(bytes);
        if (length == 0) {
            const auto byte = static_cast<unsigned char>(bytes[0]);
            text.append("\\x").append(1, kHex[byte >> 4]).append(1, kHex[byte & 0xf]);
            bytes.remove_prefix(1);
        } else {
            text.append(bytes.substr(0, length));
            bytes.remove_prefix(length);
        }
    }
    return text;
}

// \uXXXX in upper case, as the JSON writer writes control characters.
void appendEscape(std::string& out, unsigned unit) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) {
        out.append(1, kHex[(unit >> shift) & 0xf]);
    }
}

// JSON text of well-formed UTF-8 with every character beyond ASCII as a \u escape (a surrogate
// pair above U+FFFF). Such characters can only be inside strings, where the escape means the same.
std::string asciiOnly(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    while (!json.empty()) {
        const std::size_t length = utf8SequenceLength(json);
        const auto first = static_cast<unsigned char>(json[0]);
        if (length <= 1) {
            out.append(1, json[0]);
            json.remove_prefix(1);
            continue;
        }
        unsigned point = first & (0x7fu >> length);
        for (std::size_t i = 1; i < length; ++i) {
            point = (point << 6) | (static_cast<unsigned char>(json[i]) & 0x3fu);
        }
        if (point > 0xffff) {
            point -= 0x10000;
            appendEscape(out, 0xd800 + (point >> 10));
            appendEscape(out, 0xdc00 + (point & 0x3ff));
        } else {
            appendEscape(out, point);
        }
        json.remove_prefix(length);
    }
    return out;
}

}  // namespace

std::string logName() {
    return "MuKVZ";
}

namespace {
std::atomic<bool> embeddedSimulator{false};
}  // namespace

bool serviceIsEmbeddedSimulator() {
    return embeddedSimulator.load();
}

void setServiceIsEmbeddedSimulator(bool embedded) {
    embeddedSimulator.store(embedded);
}

namespace {
constexpr int kFirstStatus = 100;
constexpr int kLastStatus = 599;
std::array<std::atomic<std::uint64_t>, kLastStatus - kFirstStatus + 1> httpAnswers{};
}  // namespace

void countHttpAnswer(int status) {
    if (status >= kFirstStatus && status <= kLastStatus) {
        httpAnswers[static_cast<std::size_t>(status - kFirstStatus)].fetch_add(
            1, std::memory_order_relaxed);
    }
}

std::vector<std::pair<int, std::uint64_t>> httpAnswerCounts() {
    std::vector<std::pair<int, std::uint64_t>> counts;
    for (std::size_t i = 0; i < httpAnswers.size(); ++i) {
        const std::uint64_t count = httpAnswers[i].load(std::memory_order_relaxed);
        if (count > 0) {
            counts.emplace_back(kFirstStatus + static_cast<int>(i), count);
        }
    }
    return counts;
}

}  // namespace kvz

// Every character beyond ASCII is written as a \u escape, so the text is ASCII whatever the
// message held: valid UTF-8 and valid JSON, with no byte-order mark or other invisible character
// as raw bytes.
std::string makeJsonDefault(int code, std::string message) {
    std::ostringstream out;
    out << "{\"code\":" << code << ",\"message\":";
    Poco::JSON::Stringifier::formatString(kvz::wellFormed(message), out);
    out << '}';
    return kvz::asciiOnly(out.str());
}
