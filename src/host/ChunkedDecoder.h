#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kvz::host {

// Decodes a chunked request body as its bytes arrive, in any pieces:
//   chunk   = hex-size [ ";" extension ] CRLF data CRLF
//   last    = "0" [ ";" extension ] CRLF *( trailer-field CRLF ) CRLF
// Extensions and trailer fields are read and dropped. Lines end in CRLF. A chunk that would take
// the body past the limit is refused as soon as its size line is read, before its data arrives;
// a size line or trailer section longer than the line limit is bad.
//
// One decoder per request body, used by the one thread that reads it. No I/O; throws nothing but
// std::bad_alloc.
class ChunkedDecoder {
  public:
    enum class Status { needMore, done, bad, tooLarge };

    ChunkedDecoder(std::uint64_t maxBody, std::size_t maxLine);

    // Decodes from `input`, appending chunk data to `body`. `used` is set to the bytes of input
    // taken: all of them unless the body ended (done) inside it. After done, bad or tooLarge,
    // further calls return the same status and take nothing.
    Status feed(std::string_view input, std::size_t& used, std::string& body);

  private:
    enum class State {
        size,
        extension,
        sizeLf,
        data,
        dataCr,
        dataLf,
        trailer,
        trailerLf,
        finished
    };

    Status step(char c);
    Status sizeDigit(char c);
    Status lineByte();

    std::uint64_t m_maxBody;
    std::size_t m_maxLine;
    State m_state = State::size;
    Status m_end = Status::needMore;
    std::uint64_t m_chunk = 0;
    std::uint64_t m_total = 0;
    std::size_t m_digits = 0;
    std::size_t m_line = 0;
    std::size_t m_trailer = 0;
    bool m_lineEmpty = true;
};

}  // namespace kvz::host
