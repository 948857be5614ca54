#pragma once

#include <Poco/Exception.h>

#include <cstring>
#include <exception>
#include <future>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "pluginmrp/RpcClientNullError.h"
#include "rpc/call_failure.h"
#include "rpc/frame_codec.h"
#include "support/fuzz_answers.h"
#include "support/fuzz_failure.h"

namespace kvz::fuzz {

// Checks an exception that left one of the plugin's front ends: it must be one that the front end
// is specified to let through, and anything else is reported as a broken invariant.
//   - the JSON library's exceptions (Poco::Exception and its subclasses: syntax, cast, conversion,
//     null pointer for an MQTT command without "message");
//   - the exceptions of an operation: "rpc client is null", "broken promise", "timeout or
//     deferred", "unpack failed: Args not match!", and std::logic_error with the server's text or
//     with empty text.
// Call it from inside a catch block.
inline void check_front_end_exception() {
    try {
        throw;
    } catch (const Poco::Exception&) {
    } catch (const RpcClientNullError&) {
    } catch (const std::future_error& e) {
        if (e.code() != std::future_errc::broken_promise) {
            fuzz_failure(std::string("future_error: ") + e.what());
        }
    } catch (const std::out_of_range& e) {
        if (std::strcmp(e.what(), "timeout or deferred") != 0) {
            fuzz_failure(std::string("out_of_range: ") + e.what());
        }
    } catch (const std::invalid_argument& e) {
        if (std::strcmp(e.what(), rpc::unpack_failed_message) != 0) {
            fuzz_failure(std::string("invalid_argument: ") + e.what());
        }
    } catch (const std::logic_error& e) {
        const bool server_text = std::strcmp(e.what(), fuzz_answers::refusal) == 0;
        if (typeid(e) != typeid(rpc::service_error) || !(server_text || *e.what() == '\0')) {
            fuzz_failure(std::string(typeid(e).name()) + ": " + e.what());
        }
    } catch (const std::exception& e) {
        fuzz_failure(std::string("unexpected ") + typeid(e).name() + ": " + e.what());
    } catch (...) {
        fuzz_failure("an exception of a type not derived from std::exception");
    }
}

}  // namespace kvz::fuzz
