#include "rpc/answer_batch.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "rpc/frame_codec.h"
#include "rpc/link_core.h"

namespace kvz::rpc {

void answer_batch::take(const parsed_frame& frame) {
    const std::size_t length = frame.header.body_length;
    if (frame.header.frame_type == frame_type_call) {
        settled_call call;
        call.id = frame.header.call_id;
        if (core.calls.claim(call.id, call.promise, call.relays)) {
            call.result = req_result{std::string(frame.body, length)};
            settled.push_back(std::move(call));
        }
        return;
    }
    discard_publication(frame.body, length);
}

void answer_batch::take_large(const frame_header& header, std::string&& body) {
    if (header.frame_type == frame_type_call) {
        core.report.note_answer();
        core.calls.deliver(header.call_id, std::move(body));
    } else {
        discard_publication(body.data(), body.size());
    }
}

// The relay gets the others before the chosen caller's promise is fulfilled, so that caller finds
// them there once its future is ready.
void answer_batch::settle(std::uint64_t own_call) noexcept {
    if (settled.empty()) {
        return;
    }
    core.report.note_answer();
    if (settled.size() == 1 || own_call != 0) {
        fulfil_all();
        return;
    }
    auto chosen = settled.begin();
    while (chosen != settled.end() && !chosen->relays) {
        ++chosen;
    }
    if (chosen == settled.end()) {
        fulfil_all();
        return;
    }
    settled_call woken = std::move(*chosen);
    settled.erase(chosen);
    try {
        core.relay.hand_over(settled);
    } catch (...) {
        fulfil_all();  // no memory for the hand-over: wake them here
    }
    woken.promise.set_value(std::move(woken.result));
}

void answer_batch::fulfil_all() noexcept {
    for (settled_call& call : settled) {
        call.promise.set_value(std::move(call.result));
    }
    settled.clear();
}

void answer_batch::discard_publication(const char* body, std::size_t size) {
    try {
        decode_publication(body, size);
    } catch (const std::invalid_argument&) {
        // undecodable: discarded like any other publication
    }
}

}  // namespace kvz::rpc
