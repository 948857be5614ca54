/*
 * Turns the harness's current choice of answer into replies sent through the test server. The
 * harness sets kind and text together under a mutex, and the handler copies both under the same
 * mutex for each call, so a reply never mixes an old kind with a new text.
 */
#include "support/fuzz_answers.h"

#include <stdexcept>

#include "rpc/frame_codec.h"

namespace kvz::fuzz {

using test_support::rpc_test_server;

void fuzz_answers::set_answer(answer kind, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    kind_ = kind;
    text_ = std::move(text);
}

rpc_test_server::frame_handler fuzz_answers::handler() {
    // The handler captures this object by pointer, so the object must outlive the server that runs
    // it.
    return [this](rpc_test_server& server, const rpc_test_server::frame& call) {
        if (!call.is_heartbeat()) {
            respond(server, call);
        }
    };
}

void fuzz_answers::respond(rpc_test_server& server, const rpc_test_server::frame& call) {
    answer kind;
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        kind = kind_;
        text = text_;
    }
    switch (kind) {
        case answer::echo:
            try {
                server.reply(call, 0,
                             rpc::decode_call_argument(call.body.data(), call.body.size()));
            } catch (const std::invalid_argument& e) {
                server.reply(call, 8, e.what());
            }
            break;
        case answer::refuse:
            server.reply(call, 3, refusal);
            break;
        case answer::undecodable: {
            rpc::frame_header header;
            header.call_id = call.header.call_id;
            header.function_id = call.header.function_id;
            // Split in two since b, a and d would otherwise be read as further digits of the hex
            // escape.
            const std::string bare(
                "\xa3"
                "bad",
                4);  // a bare string, not a result array
            header.body_length = static_cast<std::uint32_t>(bare.size());
            server.send_frame(header, bare);
            break;
        }
        case answer::fixed_text:
            server.reply(call, 0, text);
            break;
    }
}

}  // namespace kvz::fuzz
