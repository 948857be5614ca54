/*
 * Decodes an HTTP chunked body from input that may be cut at any byte. feed() copies chunk data in
 * blocks and gives the other bytes to step(), a state machine whose state lasts between calls. A
 * chunk passes through size, optional extension, data and its closing line break; a chunk of size
 * zero leads to the trailer, whose empty line ends the body. The first result other than needMore
 * is final and is returned by later calls without using input.
 */
#include "host/ChunkedDecoder.h"

#include <algorithm>
#include <limits>

namespace kvz::host {
namespace {

// Gives -1 for a character that is not a hex digit, which step() uses to find the end of the size.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

ChunkedDecoder::ChunkedDecoder(std::uint64_t maxBody, std::size_t maxLine)
    : m_maxBody(maxBody), m_maxLine(maxLine) {}

ChunkedDecoder::Status ChunkedDecoder::feed(std::string_view input, std::size_t& used,
                                            std::string& body) {
    used = 0;
    if (m_end != Status::needMore) {
        return m_end;
    }
    while (used < input.size()) {
        if (m_state == State::data) {
            // Takes what the chunk still needs or the input still has, whichever is less; the rest
            // of the chunk waits for the next call.
            const auto count =
                static_cast<std::size_t>(std::min<std::uint64_t>(m_chunk, input.size() - used));
            body.append(input.data() + used, count);
            used += count;
            m_chunk -= count;
            if (m_chunk == 0) {
                m_state = State::dataCr;
            }
            continue;
        }
        // The byte counts as used even when it ends decoding, so after done, used points at the
        // first byte behind the body.
        const Status status = step(input[used++]);
        if (status != Status::needMore) {
            m_end = status;
            return status;
        }
    }
    return Status::needMore;
}

ChunkedDecoder::Status ChunkedDecoder::step(char c) {
    switch (m_state) {
        case State::size:
            if (hexValue(c) >= 0) {
                return sizeDigit(c);
            }
            // At least one digit is required, so an empty size line is bad and is not taken for
            // size zero.
            if (m_digits > 0 && (c == ';' || c == ' ' || c == '\t')) {
                m_state = State::extension;
                return lineByte();
            }
            if (m_digits > 0 && c == '\r') {
                m_state = State::sizeLf;
                return Status::needMore;
            }
            return Status::bad;
        case State::extension:
            if (c == '\r') {
                m_state = State::sizeLf;
                return Status::needMore;
            }
            return c == '\n' ? Status::bad : lineByte();
        case State::sizeLf:
            if (c != '\n') {
                return Status::bad;
            }
            // The whole chunk is added before its data arrives; sizeDigit() has already held it to
            // the remaining room.
            m_total += m_chunk;
            m_state = m_chunk == 0 ? State::trailer : State::data;
            return Status::needMore;
        case State::dataCr:
            m_state = State::dataLf;
            return c == '\r' ? Status::needMore : Status::bad;
        case State::dataLf:
            m_state = State::size;
            // The size counters restart for each chunk, while m_total carries on across the body.
            m_chunk = 0;
            m_digits = 0;
            m_line = 0;
            return c == '\n' ? Status::needMore : Status::bad;
        case State::trailer:
            // m_trailer is not reset between lines, so m_maxLine bounds the whole trailer, line
            // breaks included.
            if (++m_trailer > m_maxLine || c == '\n') {
                return Status::bad;
            }
            if (c == '\r') {
                m_state = State::trailerLf;
            } else {
                m_lineEmpty = false;
            }
            return Status::needMore;
        case State::trailerLf:
            if (++m_trailer > m_maxLine || c != '\n') {
                return Status::bad;
            }
            // A line break with nothing before it ends the body; after a trailer field, another
            // line is expected.
            if (m_lineEmpty) {
                m_state = State::finished;
                return Status::done;
            }
            m_lineEmpty = true;
            m_state = State::trailer;
            return Status::needMore;
        case State::data:
        case State::finished:
            break;
    }
    return Status::bad;
}

ChunkedDecoder::Status ChunkedDecoder::sizeDigit(char c) {
    // Above this value, multiplying by 16 would overflow and a huge size could pass as a small
    // one.
    if (m_chunk > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
        return Status::tooLarge;
    }
    // For "1a" the size goes from 1 to 1 * 16 + 10 = 26.
    m_chunk = m_chunk * 16 + static_cast<std::uint64_t>(hexValue(c));
    ++m_digits;
    // With a limit of 100 and 90 taken, size "b" is 11 > 10 and is refused before its data is
    // read. Earlier chunks passed this check, so the subtraction cannot wrap.
    if (m_chunk > m_maxBody - m_total) {
        return Status::tooLarge;
    }
    return lineByte();
}

ChunkedDecoder::Status ChunkedDecoder::lineByte() {
    // Digits count too, so a long run of leading zeros, which leaves the size at 0, still hits the
    // limit.
    return ++m_line > m_maxLine ? Status::bad : Status::needMore;
}

}  // namespace kvz::host
