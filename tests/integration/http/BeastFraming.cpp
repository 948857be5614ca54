// Boost.Beast only: no standalone asio here.
#include "http/BeastFraming.h"

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>

#include "host/http/HttpServerSettings.h"

namespace kvz::test_support {
namespace {

namespace http = boost::beast::http;
using Parser = http::request_parser<http::string_body>;
using Settings = kvz::host::HttpServerSettings;

// Feeds what is pending to the parser, request after request; false when the stream was refused.
bool feedPending(std::string& pending, std::size_t& offset, std::optional<Parser>& parser,
                 Framing& framing) {
    for (;;) {
        if (!parser) {
            // Blank lines are dropped only between requests, while no parser is under way, and
            // they still count in the offset: a request of 40 bytes, a blank line and another of
            // 40 end at 40 and 82.
            while (pending.size() >= 2 && pending.compare(0, 2, "\r\n") == 0) {
                pending.erase(0, 2);
                offset += 2;
            }
            // A lone CR may be the first half of a line break split between two pieces, so it
            // waits for the next byte instead of starting a request.
            if (pending.empty() || pending == "\r") {
                return true;
            }
            parser.emplace();
            parser->header_limit(static_cast<std::uint32_t>(Settings::kMaxHeadBytes));
            parser->body_limit(Settings::kMaxRequestBody);
            // Without eager parsing, put() would stop after the head and leave the body to another
            // call.
            parser->eager(true);
        }
        boost::beast::error_code ec;
        const std::size_t used =
            parser->put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
        // What the parser did not take stays in front and is offered again with the next piece.
        pending.erase(0, used);
        offset += used;
        // An incomplete request is not a refusal: the parser is kept and goes on with the next
        // piece.
        if (ec == http::error::need_more) {
            return true;
        }
        if (ec) {
            return false;
        }
        if (parser->is_done()) {
            framing.ends.push_back(offset);
            framing.bodies.push_back(parser->get().body());
            // A Beast parser reads one message, so the next request gets a fresh one.
            parser.reset();
        } else if (used == 0 || pending.empty()) {
            return true;
        }
    }
}

}  // namespace

Framing beastFraming(std::string_view stream, std::size_t piece) {
    Framing framing;
    std::string pending;
    std::size_t offset = 0;
    std::optional<Parser> parser;
    const std::size_t step = piece == 0 ? std::max<std::size_t>(stream.size(), 1) : piece;
    for (std::size_t at = 0; at < stream.size(); at += step) {
        pending.append(stream.substr(at, step));
        if (!feedPending(pending, offset, parser, framing)) {
            framing.rejected = true;
            return framing;
        }
    }
    return framing;
}

}  // namespace kvz::test_support
