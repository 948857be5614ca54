// Boost.Beast only: no standalone asio may be included here (the two declare the same names).
#include "host/http/HttpRequestParser.h"

#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>

#include "host/http/HttpServerSettings.h"

namespace kvz::host {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;

// Body bytes after which the rest of an announced length is reserved at once.
constexpr std::size_t kReserveAfter = 64 * 1024;

// A request body as a string that grows with the bytes that arrive, whatever the head announced
// (Beast's own string body reserves the announced length at once, so a head alone would cost its
// body's memory). Once a body with a Content-Length has brought its first bytes, the rest of its
// length is reserved in one step rather than in doublings, each a new allocation and a copy; the
// pages of the reservation become resident only as the bytes arrive.
struct GrowingBody {
    using value_type = std::string;

    class reader {
      public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : m_body(body) {}

        void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
            m_announced = length.value_or(0);
            ec = {};
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            const std::size_t extra = boost::beast::buffer_bytes(buffers);
            if (m_body.size() + extra > kReserveAfter && m_body.capacity() < m_announced) {
                m_body.reserve(static_cast<std::size_t>(m_announced));
            }
            std::size_t taken = 0;
            for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
                m_body.append(static_cast<const char*>(buffer.data()), buffer.size());
                taken += buffer.size();
            }
            ec = {};
            return taken;
        }

        void finish(error_code& ec) { ec = {}; }

      private:
        value_type& m_body;
        std::uint64_t m_announced = 0;
    };
};

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x | 0x20) == (y | 0x20);
           });
}

std::string_view trimmed(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool isTokenChar(char c) {
    static const std::string_view kMarks = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
           kMarks.find(c) != std::string_view::npos;
}

// The comma-separated tokens of a list value; nothing when any element is not a plain token.
std::optional<std::vector<std::string_view>> tokens(std::string_view value) {
    std::vector<std::string_view> found;
    for (std::size_t start = 0; start <= value.size();) {
        const std::size_t comma = std::min(value.find(',', start), value.size());
        const std::string_view token = trimmed(value.substr(start, comma - start));
        if (token.empty() || !std::all_of(token.begin(), token.end(), isTokenChar)) {
            return std::nullopt;
        }
        found.push_back(token);
        start = comma + 1;
    }
    return found;
}

// uri-host [ ":" port ]: an IP literal in brackets, or a name or IPv4 address of unreserved,
// percent and sub-delimiter characters; the port digits only. Empty is allowed (no authority).
bool validHost(std::string_view host) {
    std::size_t portAt = host.size();
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos ||
            !std::all_of(host.begin() + 1, host.begin() + static_cast<long>(close), [](char c) {
                return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.' ||
                       c == 'v' || c == 'V';
            })) {
            return false;
        }
        portAt = close + 1;
        if (portAt < host.size() && host[portAt] != ':') {
            return false;
        }
    } else {
        portAt = std::min(host.find(':'), host.size());
        static const std::string_view kMarks = "-._~%!$&'()*+,;=";
        if (!std::all_of(host.begin(), host.begin() + static_cast<long>(portAt), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) ||
                       kMarks.find(c) != std::string_view::npos;
            })) {
            return false;
        }
    }
    const std::string_view port = host.substr(std::min(portAt + 1, host.size()));
    return std::all_of(port.begin(), port.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// The length of the request target in the request line at the start of `head`, as far as it has
// arrived (the whole rest when no space follows it yet); 0 before the method's space.
std::size_t targetLength(std::string_view head) {
    const std::string_view line = head.substr(0, head.find('\n'));
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) {
        return 0;
    }
    const std::size_t end = std::min(line.find(' ', space + 1), line.size());
    return end - space - 1;
}

bool isHexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

// Beast with the host's bound on chunk-size lines and the trailer. Beast itself bounds neither
// once it has one whole: a line or trailer that came in one read would pass, the same bytes in
// pieces would not (they wait untaken, and those are bounded).
class HttpRequestParser::Beast {
  public:
    explicit Beast(const Limits& limits) : m_limits(limits) { start(); }

    void start() {
        m_parser.emplace();
        m_parser->header_limit(
            static_cast<std::uint32_t>(std::min<std::size_t>(m_limits.maxHeadBytes, UINT32_MAX)));
        m_parser->body_limit(m_limits.maxBodyBytes);
        m_parser->on_chunk_header(m_onChunkHeader);
    }

    http::request_parser<GrowingBody>& parser() { return *m_parser; }

    // Puts bytes of a body. Of a chunked one, Beast reads a chunk-size line, or the last one with
    // the trailer, only once it has it whole, in the bytes of one put, from their start (the bytes
    // it leaves untaken come again at the start of the next one). The line's bytes are counted
    // from the CRLF that ends the chunk before it to the CRLF that ends the line, or the blank
    // line that ends the trailer: the same bytes that wait untaken while the line is not whole.
    std::size_t putBody(std::string_view input, error_code& ec) {
        m_input = input;
        m_overLimit = false;
        m_lastLine = nullptr;
        const std::size_t used =
            m_parser->put(boost::asio::const_buffer(input.data(), input.size()), ec);
        if (!ec && m_parser->is_done() && m_lastLine != nullptr &&
            static_cast<std::size_t>(input.data() + used - m_lastLine) > m_limits.maxHeadBytes) {
            m_overLimit = true;
        }
        return used;
    }
    // Whether the last putBody met a whole chunk-size line or trailer over the limit.
    bool lineOverLimit() const { return m_overLimit; }

  private:
    // Where the line whose extensions begin at `extensions` begins: before its size digits and
    // the CRLF in front of them.
    const char* lineStart(const char* extensions) const {
        const char* begin = m_input.data();
        if (extensions < begin || extensions > begin + m_input.size()) {
            return extensions;  // not in the bytes put: Beast copied them
        }
        const char* at = extensions;
        while (at > begin && isHexDigit(at[-1])) {
            --at;
        }
        if (at - begin >= 2 && at[-2] == '\r' && at[-1] == '\n') {
            at -= 2;
        }
        return at;
    }

    void onChunkHeader(std::uint64_t size, boost::beast::string_view extensions, error_code& ec) {
        const char* start = lineStart(extensions.data());
        if (size == 0) {
            m_lastLine = start;  // its trailer ends where the put stops
            return;
        }
        if (static_cast<std::size_t>(extensions.data() + extensions.size() + 2 - start) >
            m_limits.maxHeadBytes) {
            m_overLimit = true;
            ec = http::error::bad_chunk;
        }
    }

    const Limits m_limits;
    std::optional<http::request_parser<GrowingBody>> m_parser;
    std::function<void(std::uint64_t, boost::beast::string_view, error_code&)> m_onChunkHeader =
        [this](std::uint64_t size, boost::beast::string_view extensions, error_code& ec) {
            onChunkHeader(size, extensions, ec);
        };
    std::string_view m_input;
    bool m_overLimit = false;
    const char* m_lastLine = nullptr;
};

HttpRequestParser::HttpRequestParser(const Limits& limits)
    : m_limits(limits), m_beast(std::make_unique<Beast>(limits)) {}

HttpRequestParser::~HttpRequestParser() = default;

void HttpRequestParser::next() {
    m_beast->start();
    m_status = Status::needMore;
    m_head = Head();
    m_headTaken = 0;
    m_started = false;
}

std::string& HttpRequestParser::body() {
    return m_beast->parser().get().body();
}

std::uint64_t HttpRequestParser::bodyBytes() const {
    return m_beast->parser().get().body().size();
}

void HttpRequestParser::refuse(int status, std::string message) {
    m_status = Status::bad;
    m_errorStatus = status;
    m_error = std::move(message);
}

std::size_t HttpRequestParser::feed(std::string_view input) {
    switch (m_status) {
        case Status::needMore:
            if (!m_beast->parser().is_header_done()) {
                const std::size_t skipped = m_started ? 0 : skipEmptyLines(input);
                return skipped + (m_started ? feedHead(input.substr(skipped)) : 0);
            }
            return feedBody(input);
        case Status::head:
            m_status = Status::needMore;
            return feedBody(input);
        case Status::done:
        case Status::bad:
            break;
    }
    return 0;
}

// Empty lines before a request line are skipped; the request starts at its first other byte.
std::size_t HttpRequestParser::skipEmptyLines(std::string_view input) {
    std::size_t at = 0;
    while (input.size() - at >= 2 && input[at] == '\r' && input[at + 1] == '\n') {
        at += 2;
    }
    m_started = at < input.size() && !(input.size() - at == 1 && input[at] == '\r');
    return at;
}

std::size_t HttpRequestParser::feedHead(std::string_view input) {
    auto& parser = m_beast->parser();
    error_code ec;
    const std::size_t used = parser.put(boost::asio::const_buffer(input.data(), input.size()), ec);
    m_headTaken += used;
    // Beast takes nothing of a head before it is whole: the request line is at the input's start.
    if (m_headTaken == used && targetLength(input) > m_limits.maxTargetBytes) {
        refuse(414, "request target over " + std::to_string(m_limits.maxTargetBytes) + " bytes");
        return used;
    }
    if (ec == http::error::need_more) {
        if (m_headTaken + (input.size() - used) >= m_limits.maxHeadBytes) {
            refuse(431, "request head over " + std::to_string(m_limits.maxHeadBytes) + " bytes");
        }
        return used;
    }
    if (ec == http::error::header_limit || (!ec && m_headTaken > m_limits.maxHeadBytes)) {
        refuse(431, "request head over " + std::to_string(m_limits.maxHeadBytes) + " bytes");
    } else if (ec == http::error::body_limit) {
        refuse(413, HttpServerSettings::bodyOverLimit(m_limits.maxBodyBytes));
    } else if (ec) {
        refuse(400, "malformed request head: " + ec.message());
    } else {
        takeHead();
        if (checkHead()) {
            m_status = Status::head;
        }
    }
    return used;
}

void HttpRequestParser::takeHead() {
    const auto& parser = m_beast->parser();
    const auto& message = parser.get();
    m_head.method = std::string(message.method_string());
    m_head.target = std::string(message.target());
    m_head.version = message.version();
    for (const auto& field : message) {
        m_head.fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    if (parser.chunked()) {
        m_head.body = Head::Body::chunked;
    } else if (const auto length = parser.content_length(); length && *length > 0) {
        m_head.body = Head::Body::length;
        m_head.length = *length;
    }
}

// The host's rules on top of Beast's; false when the head is refused.
bool HttpRequestParser::checkHead() {
    if (m_head.fields.size() > m_limits.maxHeadFields) {
        refuse(431,
               "request head with more than " + std::to_string(m_limits.maxHeadFields) + " fields");
        return false;
    }
    int hosts = 0;
    bool close = false;
    bool keepAlive = false;
    std::vector<std::string_view> codings;
    bool encoded = false;
    for (const auto& [name, value] : m_head.fields) {
        if (equalsIgnoringCase(name, "Host")) {
            if (++hosts > 1 || !validHost(value)) {
                refuse(400, hosts > 1 ? "more than one Host field" : "malformed Host field");
                return false;
            }
        } else if (equalsIgnoringCase(name, "Connection")) {
            const auto listed = tokens(value);
            for (const std::string_view token :
                 listed ? *listed : std::vector<std::string_view>()) {
                close = close || equalsIgnoringCase(token, "close");
                keepAlive = keepAlive || equalsIgnoringCase(token, "keep-alive");
            }
        } else if (equalsIgnoringCase(name, "Transfer-Encoding")) {
            encoded = true;
            const auto listed = tokens(value);
            if (!listed) {
                refuse(400, "malformed Transfer-Encoding");
                return false;
            }
            codings.insert(codings.end(), listed->begin(), listed->end());
        } else if (equalsIgnoringCase(name, "Expect")) {
            m_head.expectContinue = equalsIgnoringCase(trimmed(value), "100-continue");
        }
    }
    if (hosts == 0 && m_head.version == 11) {
        refuse(400, "no Host field");
        return false;
    }
    if (encoded && (codings.empty() || !equalsIgnoringCase(codings.back(), "chunked"))) {
        refuse(400, "Transfer-Encoding without chunked last: the body's end is unknown");
        return false;
    }
    if (encoded && codings.size() > 1) {
        refuse(501, "Transfer-Encoding other than chunked not supported");
        return false;
    }
    m_head.keepAlive =
        !close && (m_head.version == 11 || keepAlive) && !(encoded && m_head.version == 10);
    return true;
}

std::size_t HttpRequestParser::feedBody(std::string_view input) {
    auto& parser = m_beast->parser();
    if (parser.is_done()) {
        m_status = Status::done;
        return 0;
    }
    parser.eager(true);
    if (m_head.body == Head::Body::chunked) {
        // Beast takes each chunk's size off its body limit when it reads the chunk-size line,
        // and again every time it reads that line once more because its extensions were not
        // complete yet: a line that arrives in pieces would use the limit up. The limit left is
        // what the chunks before it did not use, however often the line is read.
        const std::uint64_t received = std::min<std::uint64_t>(bodyBytes(), m_limits.maxBodyBytes);
        parser.body_limit(m_limits.maxBodyBytes - received);
    }
    error_code ec;
    const std::size_t used = m_beast->putBody(input, ec);
    if (ec == http::error::need_more) {
        // What waits untaken is the start of a chunk-size line or trailer: bounded as a whole
        // one is.
        if (input.size() - used > m_limits.maxHeadBytes) {
            refuseChunkLine();
        }
        return used;
    }
    if (m_beast->lineOverLimit()) {
        refuseChunkLine();
    } else if (ec == http::error::body_limit) {
        refuse(413, HttpServerSettings::bodyOverLimit(m_limits.maxBodyBytes));
    } else if (ec) {
        refuse(400, "malformed request body: " + ec.message());
    } else if (parser.is_done()) {
        m_status = Status::done;
    }
    return used;
}

void HttpRequestParser::refuseChunkLine() {
    refuse(400,
           "chunk-size line or trailer over " + std::to_string(m_limits.maxHeadBytes) + " bytes");
}

}  // namespace kvz::host
