#include "rpc/frame_codec.h"

#include <Poco/MD5Engine.h>

#include <array>
#include <limits>

#include "rpc/call_failure.h"

namespace kvz::rpc {

namespace {

// `absent` means the array ended before this element; `other` covers nil, booleans, floats,
// extensions and nested arrays or maps.
enum class element_kind { absent, integer, text, other };

// A view of one direct element of the top-level array, pointing into the decoded buffer.
struct element_view {
    element_kind kind = element_kind::absent;
    // Says whether `value` may be narrowed to 32 bits; read_code refuses the element otherwise.
    bool fits_int32 = false;
    std::int64_t value = 0;
    const char* data = nullptr;
    std::uint32_t size = 0;

    std::string as_text() const {
        return kind == element_kind::text ? std::string(data, size) : "";
    }
};

// Walks one MessagePack value without building any object, and keeps views of the first three
// elements of a top-level array. Declared counts are never used to allocate; the parser's own
// stack grows only with nesting, which is cut off at max_body_depth.
class array_head_visitor : public msgpack::null_visitor {
  public:
    bool is_array() const { return top_is_array; }
    const element_view& at(std::size_t index) const { return elements[index]; }

    bool visit_nil() { return other(); }
    bool visit_boolean(bool) { return other(); }
    bool visit_float32(float) { return other(); }
    bool visit_float64(double) { return other(); }
    bool visit_ext(const char*, std::uint32_t) { return other(); }
    // A value beyond the signed 64-bit range changes in the cast, but `fits` is then false and
    // read_code never uses it.
    bool visit_positive_integer(std::uint64_t v) {
        return integer(v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()),
                       static_cast<std::int64_t>(v));
    }
    bool visit_negative_integer(std::int64_t v) {
        return integer(v >= std::numeric_limits<std::int32_t>::min(), v);
    }
    bool visit_str(const char* v, std::uint32_t size) { return text(v, size); }
    bool visit_bin(const char* v, std::uint32_t size) { return text(v, size); }

    bool start_array(std::uint32_t) {
        if (depth == 0) {
            top_is_array = true;
        }
        // Recorded before the depth grows, so that a nested array marks its own place in the
        // parent. In [0, [1, 2]] the inner array makes element 1 `other`, and its items, met at
        // depth 2, find no slot. Returning false ends the walk.
        other();
        return ++depth <= max_body_depth;
    }
    bool start_array_item() {
        if (depth == 1) {
            ++index;
        }
        return true;
    }
    bool end_array() {
        --depth;
        return true;
    }
    bool start_map(std::uint32_t) {
        other();
        return ++depth <= max_body_depth;
    }
    bool end_map() {
        --depth;
        return true;
    }

  private:
    // The view to fill for the current value, or null unless it is one of the first three direct
    // elements. The entries of a top-level map are at depth 1 too, but no array item has moved
    // `index` off its huge initial value, so they get no slot.
    element_view* slot() {
        if (depth != 1 || index >= elements.size()) {
            return nullptr;
        }
        return &elements[index];
    }
    bool other() {
        if (auto* e = slot()) {
            e->kind = element_kind::other;
        }
        return true;
    }
    bool integer(bool fits, std::int64_t value) {
        if (auto* e = slot()) {
            e->kind = element_kind::integer;
            e->fits_int32 = fits;
            e->value = value;
        }
        return true;
    }
    bool text(const char* data, std::uint32_t size) {
        if (auto* e = slot()) {
            e->kind = element_kind::text;
            e->data = data;
            e->size = size;
        }
        return true;
    }

    std::size_t depth = 0;
    // Starts one below zero in wrapping arithmetic: the first start_array_item brings it to 0,
    // before that item's value is visited.
    std::size_t index = static_cast<std::size_t>(-1);
    bool top_is_array = false;
    std::array<element_view, 3> elements;
};

// Walks the first value of the body; false when it is malformed, truncated or nested too deeply.
bool walk(const char* body, std::size_t size, array_head_visitor& visitor) {
    // Where the parser stopped is not looked at, so bytes after the first value do not make the
    // walk fail.
    std::size_t offset = 0;
    return msgpack::parse(body, size, offset, visitor);
}

// The code element of a result or publication array; absent counts as 0.
bool read_code(const element_view& e, std::int32_t& code) {
    if (e.kind == element_kind::absent) {
        code = 0;
        return true;
    }
    // Out of range is an error rather than a truncation: 2147483647 is accepted, 2147483648 is
    // not.
    if (e.kind != element_kind::integer || !e.fits_int32) {
        return false;
    }
    code = static_cast<std::int32_t>(e.value);
    return true;
}

bool is_text_or_absent(const element_view& e) {
    return e.kind == element_kind::absent || e.kind == element_kind::text;
}

[[noreturn]] void unpack_failed() {
    throw undecodable_error(unpack_failed_message);
}

result_location locate_result_unchecked(const char* body, std::size_t size) {
    array_head_visitor visitor;
    result_location where;
    if (!walk(body, size, visitor) || !visitor.is_array() ||
        !read_code(visitor.at(0), where.code) || !is_text_or_absent(visitor.at(1))) {
        unpack_failed();
    }
    const element_view& text = visitor.at(1);
    // The text is handed back as an offset from `body`, not a pointer, so it can be applied to the
    // same bytes wherever the caller keeps them.
    if (text.kind == element_kind::text && text.size > 0) {  // an empty str may point anywhere
        where.text_offset = static_cast<std::size_t>(text.data - body);
        where.text_size = text.size;
    }
    return where;
}

publication decode_publication_unchecked(const char* body, std::size_t size) {
    array_head_visitor visitor;
    publication message;
    if (!walk(body, size, visitor) || !visitor.is_array() ||
        !read_code(visitor.at(0), message.code) || !is_text_or_absent(visitor.at(1)) ||
        !is_text_or_absent(visitor.at(2))) {
        unpack_failed();
    }
    message.key = visitor.at(1).as_text();
    message.data = visitor.at(2).as_text();
    return message;
}

}  // namespace

// The id is the first four bytes of the name's MD5 digest, most significant first: a digest
// starting 01 02 03 04 gives 0x01020304. The casts come before the shifts because a byte of 0x80
// or more, promoted to int, would not fit when shifted by 24.
std::uint32_t rpc_function_id(const std::string& name) {
    Poco::MD5Engine md5;
    md5.update(name);
    const Poco::DigestEngine::Digest& d = md5.digest();
    return (static_cast<std::uint32_t>(d[0]) << 24) | (static_cast<std::uint32_t>(d[1]) << 16) |
           (static_cast<std::uint32_t>(d[2]) << 8) | static_cast<std::uint32_t>(d[3]);
}

// Guards only the narrowing to the header's 32-bit field; sendable_body_length applies the link's
// own limit.
std::uint32_t checked_body_length(std::size_t size) {
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("frame body too long for its 32-bit length");
    }
    return static_cast<std::uint32_t>(size);
}

std::uint32_t sendable_body_length(std::size_t size) {
    if (size > max_body_length) {
        throw too_large_error("call body of " + std::to_string(size) +
                              " bytes exceeds the link's limit of " +
                              std::to_string(max_body_length) + " bytes");
    }
    return static_cast<std::uint32_t>(size);
}

// The catch-all turns whatever leaves the walk into the one unpack failure, so callers have a
// single exception type to handle.
result_location locate_result(const char* body, std::size_t size) {
    try {
        return locate_result_unchecked(body, size);
    } catch (...) {
        unpack_failed();
    }
}

call_result decode_result(const char* body, std::size_t size) {
    const result_location where = locate_result(body, size);
    // The copy is inside the try as well, so failing to allocate the text is reported as an unpack
    // failure too.
    try {
        return call_result{where.code, std::string(body + where.text_offset, where.text_size)};
    } catch (...) {
        unpack_failed();
    }
}

publication decode_publication(const char* body, std::size_t size) {
    try {
        return decode_publication_unchecked(body, size);
    } catch (...) {
        unpack_failed();
    }
}

// Only the first element matters; further ones are ignored. A bin argument is accepted like a str,
// since the visitor records both as text.
std::string decode_call_argument(const char* body, std::size_t size) {
    array_head_visitor visitor;
    if (!walk(body, size, visitor) || !visitor.is_array()) {
        throw std::invalid_argument("call body is not a MessagePack array");
    }
    const element_view& argument = visitor.at(0);
    if (argument.kind == element_kind::absent) {
        throw std::invalid_argument("call body has no argument");
    }
    if (argument.kind != element_kind::text) {
        throw std::invalid_argument("call argument is not a string");
    }
    return argument.as_text();
}

// Writes [code, text], the layout locate_result reads. The 16 spare bytes cover the array head
// (1), the code (at most 5) and the text's head (at most 5), so packing need not grow the buffer.
msgpack::sbuffer encode_result(std::int32_t code, const std::string& text) {
    msgpack::sbuffer body(text.size() + 16);
    msgpack::packer<msgpack::sbuffer> packer(body);
    packer.pack_array(2);
    packer.pack(code);
    packer.pack(text);
    return body;
}

msgpack::sbuffer encode_publication(std::int32_t code, const std::string& key,
                                    const std::string& data) {
    // The heads and the code take at most 1 + 5 + 5 + 5 = 16 bytes, which the 24 spare ones cover.
    msgpack::sbuffer body(key.size() + data.size() + 24);
    msgpack::packer<msgpack::sbuffer> packer(body);
    packer.pack_array(3);
    packer.pack(code);
    packer.pack(key);
    packer.pack(data);
    return body;
}

// Looks at the start of the buffer only. While bytes are lacking, it returns early with `size` set
// to the total needed so far: the header alone at first, then header plus body.
parsed_frame parse_frame(const char* data, std::size_t size, const frame_rules& rules) {
    parsed_frame frame;
    if (size < frame_header_size) {
        frame.size = frame_header_size;
        return frame;
    }
    frame.has_header = true;
    frame.header = decode_header(data);
    const std::uint32_t length = frame.header.body_length;
    // Checked before waiting for the body, so an unacceptable length is reported as soon as the
    // header is in, with no frame size or body set.
    if (length < rules.min_body_length || length > rules.max_body_length) {
        frame.status = frame_status::bad_length;
        return frame;
    }
    frame.size = frame_header_size + length;
    if (size < frame.size) {
        return frame;
    }
    frame.body = data + frame_header_size;
    // The type is judged only once the whole frame is there, so a bad_type frame still has its
    // size and body filled in.
    frame.status = frame.header.frame_type > rules.max_frame_type ? frame_status::bad_type
                                                                  : frame_status::complete;
    return frame;
}

}  // namespace kvz::rpc
