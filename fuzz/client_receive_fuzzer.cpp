// The client's receive path: arbitrary bytes from a server, split at arbitrary points, read by the
// real read loop of rpc_client over real loopback TCP while calls are pending.
//
// Each execution: a fresh client (so its call ids are 1, 2, ... and an input replays alone)
// connects to the process's one listener; it opens 0 to 4 calls, whose frames the harness reads;
// the harness writes the input's bytes in chunks, then closes the connection in an orderly way or
// with a reset. Invariants:
//   - no crash, no sanitizer report;
//   - every pending call ends within a bound: answered, failed (empty body) or "broken promise";
//   - an answered call carries the body of the first response frame with its id that the stream
//     holds before the first frame the client must reject; after an orderly close the outcome is
//     exactly the one that the stream determines (see expected_outcomes);
//   - decoding an answer throws only the specified exceptions;
//   - the link goes down, and the same client connects again and completes a call.
//
// Input layout (FuzzedDataProvider): the last byte gives the number of calls, the one before it
// the close mode, the bytes before those the chunk sizes (from the back); the stream is read from
// the front.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "rpc/call_failure.h"
#include "rpc/frame_codec.h"
#include "rpc/rpc_client.h"
#include "support/fuzz_failure.h"
#include "support/tcp_listener.h"

namespace {

using kvz::fuzz::fuzz_failure;
using kvz::fuzz::tcp_listener;
using kvz::fuzz::tcp_stream;
using clock_type = std::chrono::steady_clock;
namespace rpc = kvz::rpc;

constexpr auto bound = std::chrono::seconds(3);
constexpr std::size_t max_calls = 4;
constexpr std::size_t paced_chunks = 8;  // chunks followed by a pause, so reads split there
const std::string call_name = "getConfig";
const std::string call_argument = "{}";

tcp_listener& listener() {
    static tcp_listener* instance = new tcp_listener();  // lives as long as the process
    return *instance;
}

// What the stream allows for one call.
struct expected_outcome {
    bool answered = false;
    std::string body;          // when answered
    bool header_seen = false;  // a response header for it lies in the valid part of the stream
    bool cut_short = false;    // the stream ends inside its first response frame
};

// Walks the stream the way a receiver must: frames are taken in order up to the first one that
// breaks the rules (body length 0 or over the limit, frame type other than 0 and 1).
std::vector<expected_outcome> expected_outcomes(const std::string& stream, std::size_t calls) {
    std::vector<expected_outcome> expected(calls + 1);
    std::size_t offset = 0;
    for (;;) {
        const rpc::parsed_frame frame = rpc::parse_frame(
            stream.data() + offset, stream.size() - offset, rpc::client_frame_rules);
        const bool response = frame.has_header && frame.header.frame_type == rpc::frame_type_call;
        const std::uint64_t id = frame.header.call_id;
        const bool ours = response && id >= 1 && id <= calls && !expected[id].answered &&
                          !expected[id].header_seen;
        if (frame.status == rpc::frame_status::complete) {
            if (ours) {
                expected[id] = {true, std::string(frame.body, frame.header.body_length), true};
            }
            offset += frame.size;
            continue;
        }
        if (frame.status == rpc::frame_status::need_more && ours) {
            expected[id].header_seen = true;
            expected[id].cut_short = true;
        }
        return expected;
    }
}

// How one call ended, as its caller sees it.
struct observed_outcome {
    enum { answered, failed_body, broken } kind = broken;
    std::string body;
};

observed_outcome wait_for(std::future<rpc::req_result>& future) {
    if (future.wait_for(bound) != std::future_status::ready) {
        fuzz_failure("a pending call did not end after the server closed the connection");
    }
    try {
        rpc::req_result result = future.get();
        if (result.body.empty()) {
            return {observed_outcome::failed_body, {}};
        }
        return {observed_outcome::answered, std::move(result.body)};
    } catch (const std::future_error& e) {
        if (e.code() != std::future_errc::broken_promise) {
            fuzz_failure(std::string("a call failed with ") + e.what());
        }
        return {observed_outcome::broken, {}};
    }
}

// Decoding an answer throws nothing but the specified exceptions.
void check_decoding(const rpc::req_result& result) {
    try {
        result.decode<std::string>();
    } catch (const std::invalid_argument& e) {
        if (std::strcmp(e.what(), rpc::unpack_failed_message) != 0) {
            fuzz_failure(std::string("decode threw invalid_argument ") + e.what());
        }
    } catch (const std::logic_error& e) {
        if (typeid(e) != typeid(rpc::service_error)) {
            fuzz_failure(std::string("decode threw ") + typeid(e).name());
        }
    } catch (const std::exception& e) {
        fuzz_failure(std::string("decode threw ") + typeid(e).name());
    }
}

void check_outcome(const observed_outcome& got, const expected_outcome& want, bool orderly) {
    switch (got.kind) {
        case observed_outcome::answered:
            if (!want.answered || got.body != want.body) {
                fuzz_failure("a call got a body that is not the first response with its id");
            }
            check_decoding(rpc::req_result{got.body});
            return;
        case observed_outcome::failed_body:
            if (!want.header_seen || (orderly && !want.cut_short)) {
                fuzz_failure("a call failed as if its response body had been cut short");
            }
            return;
        case observed_outcome::broken:
            if (orderly && (want.answered || want.cut_short)) {
                fuzz_failure("a call broke although the stream carried its response");
            }
            return;
    }
}

// Connects the client, trying again when a connect fails: with hundreds of connections a second,
// each closed first by the harness, a connect now and then meets its port's previous connection
// still in TIME_WAIT on the listener's side and is reset by the kernel. The client itself makes
// one attempt per connect_to, since this fuzzer does not turn on automatic reconnection.
tcp_stream connect_client(rpc::rpc_client& client) {
    bool connected = false;
    for (int attempt = 0; attempt < 3 && !connected; ++attempt) {
        connected = client.connect_to("127.0.0.1", listener().port(), 3);
    }
    if (!connected) {
        fuzz_failure("the client did not connect to the loopback listener");
    }
    tcp_stream server = listener().accept(clock_type::now() + bound);
    if (!server.is_open()) {
        fuzz_failure("the client's connection was not accepted");
    }
    return server;
}

// Reads one call frame from the client and checks that it is the call that was made.
rpc::frame_header read_call(tcp_stream& server, std::string& argument) {
    char head[rpc::frame_header_size];
    if (!server.read_exact(head, sizeof head, clock_type::now() + bound)) {
        fuzz_failure("a call frame did not reach the server");
    }
    const rpc::frame_header header = rpc::decode_header(head);
    std::string body(header.body_length, '\0');
    if (header.body_length > rpc::max_body_length ||
        !server.read_exact(body.data(), body.size(), clock_type::now() + bound)) {
        fuzz_failure("a call frame's body did not reach the server");
    }
    if (header.frame_type != rpc::frame_type_call ||
        header.function_id != rpc::rpc_function_id(call_name)) {
        fuzz_failure("a call frame has the wrong type or function id");
    }
    argument = rpc::decode_call_argument(body.data(), body.size());
    return header;
}

// Writes the stream in the chunks the input asks for; returns the bytes meant for the client.
std::string feed(FuzzedDataProvider& input, tcp_stream& server) {
    std::string stream;
    bool open = true;
    for (std::size_t chunk = 0; input.remaining_bytes() > 0; ++chunk) {
        const auto size = input.ConsumeIntegralInRange<std::size_t>(1, 256);
        const std::string bytes = input.ConsumeBytesAsString(size);
        stream += bytes;
        open = open && server.send_all(bytes);
        if (open && chunk < paced_chunks) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    return stream;
}

// After the link went down the client must connect again and carry a call end to end.
void check_reconnection(rpc::rpc_client& client, std::uint64_t next_id) {
    static std::uint64_t serial = 0;
    const auto until = clock_type::now() + bound;
    while (client.is_connected()) {
        if (clock_type::now() > until) {
            fuzz_failure("the link stayed up after the server closed the connection");
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    tcp_stream server = connect_client(client);
    const std::string argument = "{\"probe\":" + std::to_string(++serial) + "}";
    std::future<rpc::req_result> future = client.invoke_async(call_name, argument);
    std::string received;
    const rpc::frame_header call = read_call(server, received);
    if (call.call_id != next_id || received != argument) {
        fuzz_failure("the call after reconnecting has the wrong id or argument");
    }
    const msgpack::sbuffer body = rpc::encode_result(0, argument);
    rpc::frame_header header;
    header.body_length = static_cast<std::uint32_t>(body.size());
    header.call_id = call.call_id;
    const rpc::header_bytes head = rpc::encode_header(header);
    server.send_all(reinterpret_cast<const char*>(head.data()), head.size());
    server.send_all(body.data(), body.size());
    if (future.wait_for(bound) != std::future_status::ready ||
        future.get().decode<std::string>() != argument) {
        fuzz_failure("the call after reconnecting did not get its answer");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto calls = input.ConsumeIntegralInRange<std::size_t>(0, max_calls);
    const bool orderly = input.ConsumeBool();

    auto client = std::make_unique<rpc::rpc_client>();
    tcp_stream server = connect_client(*client);
    std::vector<std::future<rpc::req_result>> futures;
    for (std::size_t i = 0; i < calls; ++i) {
        futures.push_back(client->invoke_async(call_name, call_argument));
    }
    for (std::size_t i = 1; i <= calls; ++i) {
        std::string argument;
        if (read_call(server, argument).call_id != i || argument != call_argument) {
            fuzz_failure("call frames arrived with wrong ids or arguments");
        }
    }

    const std::string stream = feed(input, server);
    server.discard_pending();
    if (orderly) {
        server.close();
    } else {
        server.close_with_reset();
    }

    const std::vector<expected_outcome> expected = expected_outcomes(stream, calls);
    for (std::size_t i = 1; i <= calls; ++i) {
        check_outcome(wait_for(futures[i - 1]), expected[i], orderly);
    }
    check_reconnection(*client, calls + 1);
    client.reset();
    return 0;
}
