/*
 * Turns the bytes received so far into a parsed request head and a decision on how its body is
 * delimited. parse() looks for the blank line, lets POCO read exactly the bytes up to it, and
 * passes the result to frame(), which checks the version, Content-Length and Transfer-Encoding.
 * Refusals come back as a Result with a status and message, not as exceptions. The only state
 * between calls is the caller's scan position, which keeps a head arriving in small pieces from
 * being searched again from its start.
 */
#include "host/HttpHeadParser.h"

#include <Poco/Exception.h>
#include <Poco/MemoryStream.h>
#include <Poco/Net/HTTPMessage.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/String.h>

#include <cstring>
#include <limits>
#include <optional>

#include "host/HttpServerSettings.h"

namespace kvz::host {
namespace {

using Result = HttpHeadParser::Result;
using Kind = HttpHeadParser::BodyFraming::Kind;

// Leaves headRead false; parse() sets it afterwards for refusals that come from frame(), where the
// head was read.
Result bad(int status, std::string message) {
    Result result;
    result.status = HttpHeadParser::Status::bad;
    result.errorStatus = status;
    result.error = std::move(message);
    return result;
}

// A header value as it may be shown in a message: at most 32 bytes, anything unprintable as '?'.
std::string shown(const std::string& value) {
    std::string text = value.substr(0, 32);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
            c = '?';
        }
    }
    return value.size() > 32 ? text + "..." : text;
}

// 1*DIGIT that fits in 63 bits; nothing else (no sign, no spaces inside, no list).
std::optional<std::uint64_t> decimalLength(const std::string& value) {
    // Spaces around the number are dropped; one inside it, a sign or a comma fails the digit test
    // below.
    const std::string text = Poco::trim(value);
    if (text.empty()) {
        return std::nullopt;
    }
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t length = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so length * 10 + digit can't exceed kMax, 9223372036854775807.
        // With length at 922337203685477580, a digit 7 gives exactly kMax and passes; for 8 the
        // bound drops to 922337203685477579 and the value is refused.
        if (length > (kMax - digit) / 10) {
            return std::nullopt;
        }
        length = length * 10 + digit;
    }
    return length;
}

bool knownVersion(const std::string& version) {
    return version == Poco::Net::HTTPMessage::HTTP_1_1 ||
           version == Poco::Net::HTTPMessage::HTTP_1_0;
}

}  // namespace

HttpHeadParser::HttpHeadParser(std::size_t maxHeadBytes, std::uint64_t maxBodyBytes)
    : m_maxHeadBytes(maxHeadBytes), m_maxBodyBytes(maxBodyBytes) {}

// A find leaves `scanned` as it was, so the caller must set it back to 0 for the next request.
std::size_t HttpHeadParser::findHeadEnd(std::string_view buffer, std::size_t& scanned) {
    const char* const data = buffer.data();
    std::size_t at = scanned;
    while (at < buffer.size()) {
        const void* found = std::memchr(data + at, '\n', buffer.size() - at);
        if (found == nullptr) {
            break;
        }
        const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - data);
        // The blank line after it: "\n" or "\r\n"; wait for the bytes that decide.
        if (lf + 1 >= buffer.size() || (data[lf + 1] == '\r' && lf + 2 >= buffer.size())) {
            // Stops at the line feed itself, so the next call looks at it again. For "GET /
            // HTTP/1.1\r\n\r" the line feed is at 15 and the buffer holds 17 bytes: `scanned`
            // becomes 15, and once the last "\n" arrives the result is 18.
            scanned = lf;
            return 0;
        }
        if (data[lf + 1] == '\n') {
            return lf + 2;
        }
        // Reading lf + 2 stays within the buffer: a '\r' with nothing after it has already
        // returned above.
        if (data[lf + 1] == '\r' && data[lf + 2] == '\n') {
            return lf + 3;
        }
        at = lf + 1;
    }
    scanned = buffer.size();
    return 0;
}

Result HttpHeadParser::parse(std::string_view buffer, std::size_t& scanned,
                             Poco::Net::HTTPRequest& into) const {
    const std::size_t end = findHeadEnd(buffer, scanned);
    if (end == 0 || end > m_maxHeadBytes) {
        // A full buffer without an end is refused too, since the end could only come past the
        // limit. With a limit of 8192, a head of exactly 8192 bytes passes, while 8192 bytes with
        // no blank line give 431.
        if (end > m_maxHeadBytes || buffer.size() >= m_maxHeadBytes) {
            return bad(431, "request head over " + std::to_string(m_maxHeadBytes) + " bytes");
        }
        return Result{};
    }
    try {
        // The stream ends with the head, so the reader can't run on into the body or a pipelined
        // request behind it.
        Poco::MemoryInputStream in(buffer.data(), end);
        into.read(in);
    } catch (const Poco::Exception& e) {
        return bad(400, "malformed request head: " + e.displayText());
    }
    Result result = frame(into, end);
    // Set for refusals by frame() as well: `into` is filled by then, even though the answer will
    // be an error.
    result.headRead = true;
    return result;
}

Result HttpHeadParser::frame(const Poco::Net::HTTPRequest& head, std::size_t headBytes) const {
    if (!knownVersion(head.getVersion())) {
        // A prefix test: "HTTP/2.0" is a version not served here (505), while "FTP/1.0" or
        // "http/1.1" is not an HTTP version at all (400).
        if (head.getVersion().rfind("HTTP/", 0) == 0) {
            return bad(505, "HTTP version " + shown(head.getVersion()) + " not supported");
        }
        return bad(400, "malformed request line");
    }
    std::optional<std::uint64_t> length;
    int encodings = 0;
    std::string encoding;
    // Walks every field because a name may occur more than once, and a lookup by name would show
    // only one of them.
    for (const auto& [name, value] : head) {
        if (Poco::icompare(name, Poco::Net::HTTPMessage::CONTENT_LENGTH) == 0) {
            const std::optional<std::uint64_t> parsed = decimalLength(value);
            // Repeats are compared as numbers: "10" and "010" agree, "10" and "11" are refused.
            if (!parsed || (length && *length != *parsed)) {
                return bad(400, "malformed Content-Length \"" + shown(value) + "\"");
            }
            length = parsed;
        } else if (Poco::icompare(name, Poco::Net::HTTPMessage::TRANSFER_ENCODING) == 0) {
            ++encodings;
            encoding = Poco::toLower(Poco::trim(value));
        }
    }
    // The two could put the end of the body at different places, so neither is preferred.
    if (length && encodings > 0) {
        return bad(400, "both Content-Length and Transfer-Encoding");
    }
    // Two Transfer-Encoding fields are refused even if both say "chunked", and so is a list such
    // as "gzip, chunked". Case and outer spaces don't matter.
    if (encodings > 1 || (encodings == 1 && encoding != "chunked")) {
        return bad(501, "Transfer-Encoding \"" + shown(encoding) + "\" not supported");
    }
    Result result;
    result.status = Status::complete;
    result.headBytes = headBytes;
    if (encodings == 1) {
        // A chunked body announces no total size, so the body limit is not applied to it here.
        result.body.kind = Kind::chunked;
    } else if (length) {
        // A length equal to the limit is accepted. "Content-Length: 0" gives Kind::length with
        // length 0; Kind::none is left for a head with neither field.
        if (*length > m_maxBodyBytes) {
            return bad(413, HttpServerSettings::bodyOverLimit(m_maxBodyBytes));
        }
        result.body.kind = Kind::length;
        result.body.length = *length;
    }
    return result;
}

}  // namespace kvz::host
