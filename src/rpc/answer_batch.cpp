/*
 * Matches each response frame of a read to its pending call, then fulfils the promises once the
 * read is done. Ordinary answers wait in `settled`, while a body read into its own string skips
 * that list and is delivered at once. settle() wakes at most two callers itself and passes the
 * others to the courier. The list is empty again whenever settle() returns, so the next read
 * starts afresh.
 */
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
        if (core.calls.claim(call.id, call.promise)) {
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

void answer_batch::settle(std::uint64_t own_call) noexcept {
    if (settled.empty()) {
        return;
    }
    core.report.note_answer();
    settled.front().promise.set_value(std::move(settled.front().result));
    // With answers for calls 7, 9 and 12 and own_call 12, calls 7 and 12 are woken here and 9 goes
    // to the courier. The search skips the front, whose promise is already fulfilled.
    if (own_call != 0) {
        for (auto it = settled.begin() + 1; it != settled.end(); ++it) {
            if (it->id == own_call) {
                it->promise.set_value(std::move(it->result));
                settled.erase(it);
                break;
            }
        }
    }
    if (settled.size() == 1) {
        settled.clear();
        return;
    }
    // The front must go before the hand-over: setting its promise a second time would throw.
    settled.erase(settled.begin());
    try {
        courier.hand_over(settled);
    } catch (...) {
        for (settled_call& call : settled) {  // no memory for the hand-over: wake them here
            call.promise.set_value(std::move(call.result));
        }
        settled.clear();
    }
}

void answer_batch::discard_publication(const char* body, std::size_t size) {
    try {
        decode_publication(body, size);
    } catch (const std::invalid_argument&) {
        // undecodable: discarded like any other publication
    }
}

}  // namespace kvz::rpc
