/*
 * Answers RPC calls over loopback TCP from one background thread, so that a fuzzed client has a
 * live peer. The thread accepts a connection, gathers its bytes, cuts them into frames and sends
 * back a response for each call until the connection ends, then accepts the next. Other threads
 * influence it through the answer kind and text, which are shared under a mutex and read afresh
 * for each call.
 */
#include "support/answer_server.h"

#include <chrono>
#include <stdexcept>

#include "rpc/frame_codec.h"

namespace kvz::fuzz {

// The thread uses the listener, the mutex and the settings at once, so thread_ must stay the last
// member declared: members are built in declaration order.
answer_server::answer_server() : thread_([this] { run(); }) {
    thread_.detach();
}

void answer_server::set_answer(answer kind, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    kind_ = kind;
    text_ = std::move(text);
}

void answer_server::run() {
    for (;;) {
        tcp_stream connection = listener_.accept(tcp_stream::clock::now() + std::chrono::hours(1));
        if (connection.is_open()) {
            serve(connection);
        }
    }
}

void answer_server::serve(tcp_stream& connection) {
    std::string input;
    for (;;) {
        if (!connection.read_some(input, tcp_stream::clock::now() + std::chrono::hours(1))) {
            return;
        }
        // One read may bring several frames or only part of one. With two whole frames of 30 bytes
        // and 5 bytes of a third, used ends at 60 and those 5 bytes stay in input for the next
        // read to complete.
        std::size_t used = 0;
        std::string output;
        for (;;) {
            const rpc::parsed_frame frame =
                rpc::parse_frame(input.data() + used, input.size() - used, rpc::server_frame_rules);
            if (frame.status == rpc::frame_status::need_more) {
                break;
            }
            if (frame.status != rpc::frame_status::complete) {
                return;  // the client never sends such frames; drop the connection
            }
            used += frame.size;
            if (frame.header.call_id == 0) {
                continue;  // heartbeat
            }
            const std::string body = answer_body(frame.body, frame.header.body_length);
            rpc::frame_header header;
            header.body_length = static_cast<std::uint32_t>(body.size());
            header.call_id = frame.header.call_id;
            header.function_id = frame.header.function_id;
            const rpc::header_bytes head = rpc::encode_header(header);
            output.append(reinterpret_cast<const char*>(head.data()), head.size());
            output += body;
        }
        input.erase(0, used);
        if (!output.empty() && !connection.send_all(output)) {
            return;
        }
    }
}

std::string answer_server::answer_body(const char* body, std::size_t size) {
    answer kind;
    std::string text;
    {
        // Copied out so that encoding runs without the lock; a set_answer made meanwhile affects
        // later calls only.
        std::lock_guard<std::mutex> lock(mutex_);
        kind = kind_;
        text = text_;
    }
    msgpack::sbuffer packed;
    switch (kind) {
        case answer::echo:
            try {
                packed = rpc::encode_result(0, rpc::decode_call_argument(body, size));
            } catch (const std::invalid_argument& e) {
                packed = rpc::encode_result(8, e.what());
            }
            break;
        case answer::refuse:
            packed = rpc::encode_result(3, refusal);
            break;
        case answer::undecodable:
            // The literal is split because a hex escape swallows every hex digit after it, and b,
            // a and d are hex digits.
            return std::string(
                "\xa3"
                "bad",
                4);  // a bare string, not a result array
        case answer::fixed_text:
            packed = rpc::encode_result(0, text);
            break;
    }
    return std::string(packed.data(), packed.size());
}

}  // namespace kvz::fuzz
