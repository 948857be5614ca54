// The bytes of an HTTP connection, to the host's request parser: fed whole, and again in pieces
// (the way reads split them), the framing must be the same: the same heads, bodies and request
// ends, and the same refusal when both refuse. Invariants besides: no crash or sanitizer report;
// while the parser waits, it leaves at most a head's worth of bytes untaken (plus the piece that
// just came); a body never grows past its limit; a refusal is one of the statuses the parser gives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/http/HttpRequestParser.h"
#include "support/fuzz_failure.h"

namespace {

using kvz::fuzz::fuzz_failure;
using kvz::host::HttpRequestParser;
using Status = HttpRequestParser::Status;

// Small limits, so that the fuzzer reaches them.
constexpr HttpRequestParser::Limits kLimits{1024, 32, 4096};

struct Outcome {
    std::vector<std::string> heads;  // method, target, version, fields, framing, as one text
    std::vector<std::string> bodies;
    std::vector<std::size_t> ends;
    int refusal = 0;
};

std::string describe(const HttpRequestParser::Head& head) {
    std::string text = head.method + ' ' + head.target + ' ' + std::to_string(head.version);
    for (const auto& [name, value] : head.fields) {
        text += '\n' + name + ':' + value;
    }
    text += '\n' + std::to_string(static_cast<int>(head.body)) + ' ' + std::to_string(head.length) +
            ' ' + std::to_string(head.keepAlive) + std::to_string(head.expectContinue);
    return text;
}

void checkRefusal(int status) {
    if (status != 400 && status != 413 && status != 431 && status != 501) {
        fuzz_failure("refused with " + std::to_string(status));
    }
}

// Feeds what is pending; false once the parser refused.
bool feedPending(HttpRequestParser& parser, std::string& pending, std::size_t& offset,
                 std::size_t piece, Outcome& out) {
    for (;;) {
        const std::size_t used = parser.feed(pending);
        if (used > pending.size()) {
            fuzz_failure("took more bytes than it was given");
        }
        pending.erase(0, used);
        offset += used;
        if (parser.bodyBytes() > kLimits.maxBodyBytes) {
            fuzz_failure("a body grew past its limit");
        }
        switch (parser.status()) {
            case Status::head:
                out.heads.push_back(describe(parser.head()));
                continue;
            case Status::done:
                out.bodies.push_back(parser.body());
                out.ends.push_back(offset);
                parser.next();
                continue;
            case Status::bad:
                out.refusal = parser.errorStatus();
                checkRefusal(out.refusal);
                return false;
            case Status::needMore:
                if (used != 0 && !pending.empty()) {
                    continue;
                }
                if (pending.size() > kLimits.maxHeadBytes + piece) {
                    fuzz_failure("waits with " + std::to_string(pending.size()) + " bytes untaken");
                }
                return true;
        }
    }
}

Outcome frame(std::string_view stream, std::size_t piece) {
    Outcome out;
    HttpRequestParser parser(kLimits);
    std::string pending;
    std::size_t offset = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        pending.append(stream.substr(at, piece));
        if (!feedPending(parser, pending, offset, piece, out)) {
            break;
        }
    }
    return out;
}

void compare(const Outcome& whole, const Outcome& pieces, std::size_t piece) {
    const std::string in = " in pieces of " + std::to_string(piece);
    if (whole.heads != pieces.heads) {
        fuzz_failure("heads differ" + in);
    }
    if (whole.bodies != pieces.bodies || whole.ends != pieces.ends) {
        fuzz_failure("requests framed differently" + in);
    }
    // Beast looks for the end of a head before it reads a head that came in pieces, so a head
    // it refuses at once when whole (a bare LF, say) may still wait for its end in pieces: a
    // refusal against a wait is the same framing. Two refusals must agree, but for a head over
    // its limit with a fault beyond the point where the limit was noticed (431 against 400).
    const bool limitFirst = whole.refusal == 431 || pieces.refusal == 431;
    if (whole.refusal != 0 && pieces.refusal != 0 && whole.refusal != pieces.refusal &&
        !limitFirst) {
        fuzz_failure("refused with " + std::to_string(whole.refusal) + " whole, " +
                     std::to_string(pieces.refusal) + in);
    }
}

}  // namespace

// Input: the stream, then one byte that chooses the size of the pieces.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::string_view stream(reinterpret_cast<const char*>(data), size - 1);
    const std::size_t piece = 1 + data[size - 1] % 64;
    const Outcome whole = frame(stream, stream.size());
    compare(whole, frame(stream, piece), piece);
    if (stream.size() <= 2048 && piece != 1) {
        compare(whole, frame(stream, 1), 1);
    }
    return 0;
}
