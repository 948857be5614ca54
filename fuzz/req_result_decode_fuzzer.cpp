// Response, publication and call bodies from an untrusted peer, decoded by the codec's three
// decoders. Invariants: no crash, no sanitizer report, no allocation beyond what the body can
// justify (libFuzzer's malloc limit catches one), and only the specified exceptions:
//   req_result::decode<std::string>()  rpc::service_error, a std::logic_error (empty text for an
//                                      empty body, or the server's text for a non-zero code), or
//                                      std::invalid_argument "unpack failed: Args not match!";
//   decode_publication                 std::invalid_argument with that same message;
//   decode_call_argument               std::invalid_argument.
// The decoded result also has to agree with decode_result, the codec's view of the same body.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "rpc/call_failure.h"
#include "rpc/frame_codec.h"
#include "rpc/req_result.h"
#include "support/fuzz_failure.h"

namespace {

using kvz::fuzz::fuzz_failure;

bool is_unpack_failure(const std::invalid_argument& e) {
    return std::strcmp(e.what(), kvz::rpc::unpack_failed_message) == 0;
}

// What decode<std::string>() gave: a text, a server error, or a decoding failure.
struct outcome {
    enum { text, server_error, unpack_failure } kind;
    std::string value;
};

outcome decode_response(const std::string& body) {
    kvz::rpc::req_result result;
    result.body = body;
    try {
        return {outcome::text, result.decode<std::string>()};
    } catch (const std::invalid_argument& e) {
        if (!is_unpack_failure(e)) {
            fuzz_failure(std::string("decode threw invalid_argument \"") + e.what() + "\"");
        }
        return {outcome::unpack_failure, {}};
    } catch (const std::logic_error& e) {
        if (typeid(e) != typeid(kvz::rpc::service_error)) {
            fuzz_failure(std::string("decode threw ") + typeid(e).name() + ": " + e.what());
        }
        return {outcome::server_error, e.what()};
    } catch (const std::exception& e) {
        fuzz_failure(std::string("decode threw ") + typeid(e).name() + ": " + e.what());
    }
}

void check_response(const std::string& body) {
    const outcome got = decode_response(body);
    if (body.empty()) {
        if (got.kind != outcome::server_error || !got.value.empty()) {
            fuzz_failure("an empty body must give std::logic_error with empty text");
        }
        return;
    }
    kvz::rpc::call_result expected;
    try {
        expected = kvz::rpc::decode_result(body.data(), body.size());
    } catch (const std::invalid_argument&) {
        if (got.kind != outcome::unpack_failure) {
            fuzz_failure("decode_result failed but decode<std::string>() did not");
        }
        return;
    }
    // An exception's what() is a C string, so a server text ends at its first NUL byte there.
    const bool agrees = expected.code == 0 ? got.kind == outcome::text && got.value == expected.text
                                           : got.kind == outcome::server_error &&
                                                 got.value == expected.text.c_str();
    if (!agrees) {
        fuzz_failure("decode<std::string>() disagrees with decode_result");
    }
}

void check_publication(const std::string& body) {
    try {
        kvz::rpc::decode_publication(body.data(), body.size());
    } catch (const std::invalid_argument& e) {
        if (!is_unpack_failure(e)) {
            fuzz_failure(std::string("decode_publication threw \"") + e.what() + "\"");
        }
    } catch (const std::exception& e) {
        fuzz_failure(std::string("decode_publication threw ") + typeid(e).name());
    }
}

void check_call_argument(const std::string& body) {
    try {
        kvz::rpc::decode_call_argument(body.data(), body.size());
    } catch (const std::invalid_argument&) {
        // a malformed call body, as specified
    } catch (const std::exception& e) {
        fuzz_failure(std::string("decode_call_argument threw ") + typeid(e).name());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    check_response(body);
    check_publication(body);
    check_call_argument(body);
    return 0;
}
