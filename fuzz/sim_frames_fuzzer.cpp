// The simulator's request handling on arbitrary frames, both as the pure FrameResponder (with a
// fresh replay state per execution, so an input replays alone) and through a real session of a
// simulator that runs for the whole process, over loopback TCP.
//
// Invariants: no crash, no sanitizer report; every frame a server must accept is answered with
// exactly one valid response frame carrying its call id and function id (heartbeats get none, a
// frame of another type gets an error answer), in arrival order; a header whose body length breaks
// the rules ends the connection after the answers owed; nothing else ends it.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "rpc/frame_codec.h"
#include "sim/FrameResponder.h"
#include "sim/ReplayService.h"
#include "sim/SmaSimulator.h"
#include "support/fuzz_failure.h"
#include "support/tcp_stream.h"

namespace {

using kvz::fuzz::fuzz_failure;
using kvz::fuzz::tcp_stream;
using clock_type = std::chrono::steady_clock;
namespace rpc = kvz::rpc;

constexpr auto bound = std::chrono::seconds(3);

// The answers that the input's frames are owed, in order, and whether the server must then close.
struct owed_answers {
    std::vector<rpc::frame_header> requests;
    bool closes = false;
    // The bytes the server looks at: all of them, or those up to the end of the header it cannot
    // delimit. Sending more would only make its close a reset that may discard owed answers.
    std::size_t used = 0;
};

void check_answer(const std::string& frame, const rpc::frame_header& request) {
    const rpc::parsed_frame parsed =
        rpc::parse_frame(frame.data(), frame.size(), rpc::client_frame_rules);
    if (parsed.status != rpc::frame_status::complete || parsed.size != frame.size() ||
        parsed.header.frame_type != rpc::frame_type_call) {
        fuzz_failure("an answer is not one valid response frame");
    }
    if (parsed.header.call_id != request.call_id ||
        parsed.header.function_id != request.function_id) {
        fuzz_failure("an answer does not carry its request's call id and function id");
    }
    try {
        rpc::decode_result(parsed.body, parsed.header.body_length);
    } catch (const std::invalid_argument&) {
        fuzz_failure("an answer's body is not a result array");
    }
}

// The pure responder over the input, frame by frame, as a session splits it.
owed_answers respond_purely(const std::string& input) {
    kvz::sim::ReplayService service([] { return clock_type::time_point(); });
    const kvz::sim::FrameResponder responder(service);
    owed_answers owed;
    std::size_t offset = 0;
    for (;;) {
        const rpc::parsed_frame frame =
            rpc::parse_frame(input.data() + offset, input.size() - offset, rpc::server_frame_rules);
        if (frame.status == rpc::frame_status::need_more) {
            owed.used = input.size();
            return owed;
        }
        if (frame.status == rpc::frame_status::bad_length) {
            owed.closes = true;
            owed.used = offset + rpc::frame_header_size;
            return owed;
        }
        const std::string answer =
            frame.status == rpc::frame_status::complete
                ? responder.respond(frame.header, frame.body, frame.header.body_length)
                : responder.rejectType(frame.header);
        const bool heartbeat = frame.status == rpc::frame_status::complete &&
                               frame.header.call_id == 0 && frame.header.body_length == 0;
        if (heartbeat != answer.empty()) {
            fuzz_failure(heartbeat ? "a heartbeat was answered" : "a request got no answer");
        }
        if (!heartbeat) {
            check_answer(answer, frame.header);
            owed.requests.push_back(frame.header);
        }
        offset += frame.size;
    }
}

std::uint16_t simulator_port() {
    static kvz::sim::SmaSimulator* simulator = new kvz::sim::SmaSimulator();  // process lifetime
    static const std::uint16_t port = simulator->start("127.0.0.1", 0);
    return port;
}

std::string read_answer(tcp_stream& client) {
    std::string frame(rpc::frame_header_size, '\0');
    if (!client.read_exact(frame.data(), frame.size(), clock_type::now() + bound)) {
        fuzz_failure("the simulator did not answer a request");
    }
    const rpc::frame_header header = rpc::decode_header(frame.data());
    if (header.body_length < rpc::min_body_length || header.body_length > rpc::max_body_length) {
        fuzz_failure("the simulator wrote a header with an invalid body length");
    }
    frame.resize(rpc::frame_header_size + header.body_length);
    if (!client.read_exact(frame.data() + rpc::frame_header_size, header.body_length,
                           clock_type::now() + bound)) {
        fuzz_failure("the simulator's answer was cut short");
    }
    return frame;
}

// A connection to the simulator that took the bytes. Connects are retried: with thousands of
// connections a second, all closed first by the server after an undelimitable header, a new
// connection now and then meets its port's previous one still in TIME_WAIT on the server's side,
// which the kernel answers with a reset. That is the loopback's doing, not the simulator's.
tcp_stream connect_and_send(const char* data, std::size_t size) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        tcp_stream client = tcp_stream::connect_loopback(simulator_port());
        if (client.is_open() && client.send_all(data, size)) {
            return client;
        }
    }
    fuzz_failure("cannot connect and send to the simulator");
}

// The same input through a real session: the same answers in the same order, then a close only
// where one is owed.
void serve_over_tcp(const std::string& input, const owed_answers& owed) {
    tcp_stream client = connect_and_send(input.data(), owed.used);
    for (const rpc::frame_header& request : owed.requests) {
        check_answer(read_answer(client), request);
    }
    if (owed.closes) {
        std::string rest;
        if (!client.read_to_end(rest, clock_type::now() + bound) || !rest.empty()) {
            fuzz_failure("the simulator did not close after a header it cannot delimit");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const owed_answers owed = respond_purely(input);
    serve_over_tcp(input, owed);
    return 0;
}
