// Writes the seed corpora of the fuzzers, built from the wire and message examples of the link
// and the front ends, with the real codec so that every seed is a well-formed starting point:
//
//   mrp_fuzz_seeds <corpus directory>        (normally fuzz/corpus)
//
// Each fuzzer's seeds go to <corpus directory>/<fuzzer name>/<seed name>. The committed corpora
// were made this way; regression inputs found by fuzzing are added to them by hand.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "rpc/frame_codec.h"

namespace {

namespace rpc = kvz::rpc;
using seed_list = std::vector<std::pair<std::string, std::string>>;

// Values come in as int because a braced list of char would reject constants such as 0x92 as
// narrowing wherever char is signed. Each value should fit in one byte, since the cast keeps only
// the low eight bits. Zero bytes are kept like any others.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

// The length is passed explicitly because packed data may hold zero bytes, at which a plain C
// string conversion would stop.
std::string text_of(const msgpack::sbuffer& buffer) {
    return std::string(buffer.data(), buffer.size());
}

// The declared length is separate from the body so that a seed can announce a size it does not
// deliver. With an empty body and rpc::body_length_limit, for example, the result is a lone header
// promising a body that never follows. Nothing here checks that the two agree.
std::string frame(std::uint8_t type, std::uint64_t call_id, std::uint32_t function_id,
                  const std::string& body, std::uint32_t declared_length) {
    rpc::frame_header header;
    header.frame_type = type;
    header.body_length = declared_length;
    header.call_id = call_id;
    header.function_id = function_id;
    const rpc::header_bytes head = rpc::encode_header(header);
    return std::string(head.begin(), head.end()) + body;
}

// The honest variant takes the declared length from the body itself, so a body of 4 bytes is
// announced as 4. Use the five-argument form only where a mismatch is the point of the seed.
std::string frame(std::uint8_t type, std::uint64_t call_id, std::uint32_t function_id,
                  const std::string& body) {
    return frame(type, call_id, function_id, body, static_cast<std::uint32_t>(body.size()));
}

// The function id is 0 in responses, so the call id is what ties an answer to its request. It has
// to match one of the calls the seed asks for, unless an unknown id is wanted.
std::string response(std::uint64_t call_id, std::int32_t code, const std::string& text) {
    return frame(rpc::frame_type_call, call_id, 0, text_of(rpc::encode_result(code, text)));
}

// The function id is computed from the name by the codec, so a misspelt name still gives a
// well-formed frame, only for another function.
std::string call(const std::string& name, std::uint64_t call_id, const std::string& argument) {
    return frame(rpc::frame_type_call, call_id, rpc::rpc_function_id(name),
                 text_of(rpc::encode_arguments(argument)));
}

// Response bodies: the result-decoding table, publications, call bodies, hostile counts.
seed_list body_seeds() {
    // In MessagePack 0x91 opens an array of one element, so forty of them nest forty levels deep.
    // The closing 0x00 is the innermost element, which makes the value complete: it tests depth,
    // not truncation.
    std::string deep(40, '\x91');
    deep += bytes({0x00});
    // These are bare bodies without a frame header, because req_result_decode_fuzzer hands its
    // whole input to the decoders. Malformed or unusual encodings are spelled out in bytes, while
    // the ordinary ones go through the codec.
    return {
        {"result-ok", bytes({0x92, 0x00, 0xA2, 0x7B, 0x7D})},
        {"result-empty-array", bytes({0x90})},
        {"result-code-only", bytes({0x91, 0x00})},
        {"result-empty-text", bytes({0x92, 0x00, 0xA0})},
        {"result-extra-elements", text_of(rpc::encode_publication(0, "{}", "extra"))},
        {"result-error", text_of(rpc::encode_result(3, "setConfig: member \"byte_rate\" missing"))},
        {"result-error-code-only", bytes({0x91, 0x05})},
        {"result-code-too-large", bytes({0x92, 0xCE, 0x80, 0x00, 0x00, 0x00, 0xA0})},
        {"result-code-too-small",
         bytes({0x92, 0xD3, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xA0})},
        {"result-code-string", bytes({0x92, 0xA1, 0x30, 0xA1, 0x78})},
        {"result-bare-string", bytes({0xA3, 0x61, 0x62, 0x63})},
        {"result-bin-text", bytes({0x92, 0x00, 0xC4, 0x02, 0x7B, 0x7D})},
        {"result-text-not-string", bytes({0x92, 0x00, 0x81, 0xA1, 0x61, 0x01})},
        {"result-trailing-bytes", bytes({0x92, 0x00, 0xA2, 0x7B, 0x7D, 0xC1, 0xFF})},
        {"result-huge-array-count", bytes({0xDD, 0xFF, 0xFF, 0xFF, 0xFF, 0x00})},
        {"result-huge-map-count", bytes({0x92, 0x00, 0xDF, 0x7F, 0xFF, 0xFF, 0xFF})},
        {"result-huge-string", bytes({0x92, 0x00, 0xDB, 0xFF, 0xFF, 0xFF, 0xF0, 0x41})},
        {"result-deep-nesting", deep},
        {"publication", text_of(rpc::encode_publication(1, "replay/position", "{\"position\":0}"))},
        {"call-body", text_of(rpc::encode_arguments(std::string("{}")))},
    };
}

// Stream bytes followed by the control bytes that client_receive_fuzzer reads from the back:
// the chunk sizes (first chunk last), the close mode and the number of calls.
std::string client_input(const std::string& stream, const std::vector<int>& chunks, bool orderly,
                         int calls) {
    // The control bytes are laid out backwards because the reader starts at the end: calls, then
    // close mode, then the first chunk. For chunks {7, 7, 3}, an orderly close and 4 calls, the
    // bytes after the stream are 2, 6, 6, 1, 4.
    std::string out = stream;
    for (auto c = chunks.rbegin(); c != chunks.rend(); ++c) {
        // Storing the size minus one lets 1 to 256 fit in a byte: 256 becomes 255. A size of 0
        // would wrap to 255 as well and be taken for 256, so chunks must not be empty.
        out.push_back(static_cast<char>(*c - 1));
    }
    out.push_back(orderly ? 1 : 0);
    out.push_back(static_cast<char>(calls));
    return out;
}

// The stream in chunks of at most 256 bytes, or in chunks of `size`.
std::vector<int> chunks_of(const std::string& stream, int size = 256) {
    // The sizes add up to the stream length, with the remainder last: 30 bytes in chunks of 13
    // give 13, 13, 4. An empty stream gives no chunks. The size must be at least 1, or the loop
    // would never end, and at most 256 for client_input to store it.
    std::vector<int> chunks;
    for (std::size_t left = stream.size(); left > 0;) {
        const int n = static_cast<int>(std::min<std::size_t>(left, static_cast<std::size_t>(size)));
        chunks.push_back(n);
        left -= static_cast<std::size_t>(n);
    }
    return chunks;
}

seed_list client_seeds() {
    // This answer to call 1 also ends several of the streams below, so that the client still has a
    // good answer to find after the odd frame before it.
    const std::string ok1 = response(1, 0, "{}");
    const std::string empty_text = response(1, 0, "");
    // The answers to calls 1 to 4 arrive as 3, 1, 4, 2, and most texts differ, so an answer handed
    // to the wrong call can be noticed.
    const std::string out_of_order = response(3, 0, "{\"c\":3}") + response(1, 0, "{\"c\":1}") +
                                     response(4, 0, "{}") + response(2, 0, "{\"c\":2}");
    const std::string publication =
        frame(rpc::frame_type_publication, 0, 0,
              text_of(rpc::encode_publication(0, "replay/state", "{\"state\":\"playing\"}"))) +
        ok1;
    const std::string bad_publication =
        frame(rpc::frame_type_publication, 0, 0, bytes({0xC1})) + ok1;
    const std::string unknown_ids = response(9, 0, "{}") + response(0, 0, "{}") + ok1;
    // The byte is cleared after encoding because frame() has no parameter for it. The rest of the
    // frame, its length included, stays as encoded.
    const std::string magic_zero = [&] {
        std::string f = ok1;
        f[0] = 0;
        return f;
    }();
    const std::string zero_length = frame(0, 1, 0, "", 0) + ok1;
    // This stream and the next are headers only. They differ in the declared length, one taking
    // the codec's limit and the other its longest body, so they belong on the two sides of the
    // length check.
    const std::string too_long = frame(0, 1, 0, "", rpc::body_length_limit);
    const std::string longest_declared = frame(0, 1, 0, "", rpc::max_body_length);
    const std::string type_two = frame(2, 1, 0, text_of(rpc::encode_result(0, "{}")));
    const std::string cut_short = frame(0, 2, 0, "\x92\x00\xA5{\"a\"", 64);
    // Three calls fail or succeed differently in one stream: call 1 gets a non-zero code, call 2 a
    // body that is not a result array, and call 3 a good text of 300 bytes, which spans several of
    // the 100-byte chunks.
    const std::string errors = response(1, 3, "getConfig: refused") +
                               frame(0, 2, 0, bytes({0xA3, 0x61, 0x62, 0x63})) +
                               response(3, 0, std::string(300, 'x'));
    // Small chunk sizes such as 1, 5, 7, 13 and 20 split the stream without regard to frame
    // borders, so headers and bodies arrive in pieces. The last argument is the number of calls
    // and should cover the ids the stream is meant to answer.
    return {
        {"answer-one", client_input(ok1, chunks_of(ok1), true, 1)},
        {"answer-empty-text", client_input(empty_text, chunks_of(empty_text), true, 1)},
        {"answer-byte-by-byte", client_input(ok1, chunks_of(ok1, 1), true, 1)},
        {"answer-then-reset", client_input(ok1, chunks_of(ok1), false, 1)},
        {"out-of-order", client_input(out_of_order, chunks_of(out_of_order, 7), true, 4)},
        {"publication-first", client_input(publication, chunks_of(publication, 13), true, 1)},
        {"undecodable-publication",
         client_input(bad_publication, chunks_of(bad_publication), true, 1)},
        {"unknown-ids", client_input(unknown_ids, chunks_of(unknown_ids, 20), true, 1)},
        {"magic-zero", client_input(magic_zero, chunks_of(magic_zero), true, 1)},
        {"body-length-zero", client_input(zero_length, chunks_of(zero_length), true, 2)},
        {"body-length-limit", client_input(too_long, chunks_of(too_long), true, 1)},
        {"body-length-longest",
         client_input(longest_declared, chunks_of(longest_declared), true, 1)},
        {"frame-type-two", client_input(type_two, chunks_of(type_two, 5), true, 1)},
        {"cut-short", client_input(cut_short, chunks_of(cut_short), true, 2)},
        {"errors", client_input(errors, chunks_of(errors, 100), true, 3)},
        {"no-calls", client_input(ok1, chunks_of(ok1), true, 0)},
    };
}

// One request per operation, with the argument examples of the simulator, plus broken frames.
seed_list sim_seeds() {
    // The order of the rows matters: it is the order of the frames in replay-session, and the
    // position gives the call id. getConfig is tenth and gets id 10, so inserting a row changes
    // the ids after it.
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"mrpSetRPFileDir", R"({"dir":"/var/lib/sma/replay"})"},
        {"mrpGetRPFileDir", "{}"},
        {"mrpAddRPRecord",
         R"({"record_id":"rec-1","plan_id":"plan-001","description":"first","file_size":4096})"},
        {"mrpGetRPRecords", R"({"plan_id":"plan-001"})"},
        {"mrpOpenReplay", R"({"plan_id":"plan-002"})"},
        {"mrpPauseReplay", R"({"paused":true})"},
        {"mrpStopReplay", "{}"},
        {"mrpGetPlanInfo", R"({"plan_id":"plan-003"})"},
        {"mrpGetPlanList", "{}"},
        {"getConfig", "{}"},
        {"setConfig", R"({"service_name":"sma-sim","byte_rate":65536,"max_records":1000})"},
        {"mrpGetRPFileSize", "{}"},
        {"mrpGetRPFilePos", "{}"},
        {"mrpSetRPFilePos", R"({"position":1024})"},
        {"mrpGetRPSpeed", "{}"},
        {"mrpSetRPSpeed", R"({"speed":2.5})"},
    };
    seed_list seeds;
    std::string session;
    std::uint64_t id = 1;
    for (const auto& [name, argument] : calls) {
        seeds.emplace_back("call-" + name, call(name, id, argument));
        // The id goes up only here, after the single-call seed has used it, so both seeds carry
        // the same frame for an operation.
        session += call(name, id++, argument);
    }
    seeds.emplace_back("replay-session", session);
    // The empty frame is followed by a real call, so the input also covers reading on after a
    // heartbeat.
    seeds.emplace_back("heartbeat", frame(0, 0, 0, "", 0) + call("getConfig", 1, "{}"));
    seeds.emplace_back("call-without-body", frame(0, 5, rpc::rpc_function_id("getConfig"), ""));
    seeds.emplace_back("frame-type-one", frame(1, 2, rpc::rpc_function_id("getConfig"),
                                               text_of(rpc::encode_arguments(std::string("{}")))));
    // The body is the same as in first-getConfig-frame below, so the function id is what sets this
    // seed apart.
    seeds.emplace_back("unknown-function",
                       frame(0, 3, 0x12345678, bytes({0x91, 0xA2, 0x7B, 0x7D})));
    seeds.emplace_back("body-not-array",
                       frame(0, 4, rpc::rpc_function_id("getConfig"), bytes({0xA2, 0x7B, 0x7D})));
    // The body is packed correctly and only the text inside is not JSON, so this input gets past
    // the MessagePack decoding before it fails.
    seeds.emplace_back("argument-not-json", call("mrpSetRPSpeed", 6, "speed=2"));
    // A valid call comes first, so the excessive length is met on a connection that has already
    // been used.
    seeds.emplace_back("length-limit-after-call",
                       call("getConfig", 7, "{}") + frame(0, 8, 0, "", rpc::body_length_limit));
    // This frame is written out byte by byte instead of being built with frame(), so it stays the
    // same even if the codec's encoding or rpc_function_id changes.
    seeds.emplace_back(
        "first-getConfig-frame",
        bytes({0x27, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
               0x00, 0x00, 0x00, 0x00, 0x4E, 0x38, 0x41, 0x46, 0x91, 0xA2, 0x7B, 0x7D}));
    return seeds;
}

// Bus messages, then the byte that chooses the server's answer (0 echo, 1 refuse, 2 undecodable).
seed_list bus_seeds() {
    // This is the GUID that check_reply in the bus fuzzer requires in a reply. The two must stay
    // equal for these messages to address the plugin under test.
    const std::string guid = "{DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30}";
    const std::string good = R"({"guid":"{S}","api":"mrpAddRPRecord","msg_id":"m1","seq":"1",)"
                             R"("to":[")" +
                             guid + R"("],"data":{"record_id":"r1","plan_id":"plan-001"}})";
    // The rows no-msg-id, no-seq and no-to each carry one member more than the row before, so a
    // reader taking them in that order stops one step later each time. deep-array is 3000 brackets
    // that are never closed, for the nesting invariant.
    const seed_list messages = {
        {"add-record", good},
        {"no-guid", R"({"api":"mrpAddRPRecord"})"},
        {"no-api", R"({"guid":"{S}","msg_id":"m","seq":"s"})"},
        {"no-msg-id", R"({"guid":"{S}","api":"mrpAddRPRecord"})"},
        {"no-seq", R"({"guid":"{S}","api":"mrpAddRPRecord","msg_id":42})"},
        {"no-to", R"({"guid":"{S}","api":"mrpAddRPRecord","msg_id":"m","seq":"s"})"},
        {"to-not-array",
         R"({"guid":"{S}","api":"a","msg_id":"m","seq":"s","to":")" + guid + R"("})"},
        {"to-lower-case", R"({"guid":"{S}","api":"a","msg_id":"m","seq":"s",)"
                          R"("to":["{dcc1ba68-6c63-46eb-adef-7b05f95f2f30}"],"data":{}})"},
        {"to-empty",
         R"({"guid":"{S}","api":"mrpAddRPRecord","msg_id":"m","seq":"s","to":[],"data":{}})"},
        {"data-array",
         R"({"guid":"{S}","api":"mrpAddRPRecord","msg_id":"m","seq":"s","to":[],"data":[]})"},
        {"other-api",
         R"({"guid":"{S}","api":"mrpOpenReplay","msg_id":"m","seq":"s","to":[],"data":{}})"},
        {"own-guid",
         R"({"guid":")" + guid + R"(","api":"x","msg_id":"m","seq":"s","to":[],"data":{}})"},
        {"null-values", R"({"guid":null,"api":null,"msg_id":[],"seq":{},"to":[null],"data":{}})"},
        {"not-json", "mrpAddRPRecord"},
        {"top-level-array", "[1,2,3]"},
        {"deep-array", std::string(3000, '[')},
        {"deep-data",
         R"({"guid":"g","api":"mrpAddRPRecord","msg_id":"m","seq":"s","to":[],"data":)" +
             std::string(300, '{')},
    };
    seed_list seeds;
    for (int answer = 0; answer < 3; ++answer) {
        for (const auto& [name, text] : messages) {
            // Messages other than add-record are written with the echo answer only. The 17
            // messages therefore give 19 seeds, the two extra being add-record-1 and add-record-2.
            if (answer == 0 || name == "add-record") {
                seeds.emplace_back(name + "-" + std::to_string(answer),
                                   text + static_cast<char>(answer));
            }
        }
    }
    return seeds;
}

// MQTT commands, then the byte that chooses the server's answer (low two bits: echo, refuse,
// undecodable, fixed text), the topic (bit 2) and the fixed text (the bits above).
seed_list mqtt_seeds() {
    // getConfig must stay first, because the seeds with other control bytes below take their text
    // from commands[0].
    const seed_list commands = {
        {"getConfig", R"({"api":"getConfig","type":"request","mission_id":"7","message":{}})"},
        {"numeric-mission",
         R"({"api":"mrpOpenReplay","type":"request","mission_id":42,)"
         R"("from":"app","pilot_id":"p1","target":"sma","message":{"plan_id":"plan-001"}})"},
        {"plan-id-replaced",
         R"({"api":"mrpGetPlanInfo","type":"request","message":{"plan-id":"x"}})"},
        {"wrong-case", R"({"api":"mrpopenreplay","type":"request","message":{}})"},
        {"no-api", R"({"type":"request","message":{}})"},
        {"response", R"({"api":"getConfig","type":"response","message":{}})"},
        {"type-case", R"({"api":"getConfig","type":"Request","message":{}})"},
        {"no-type", R"({"api":"getConfig","message":{}})"},
        {"no-message", R"({"api":"getConfig","type":"request"})"},
        {"message-array", R"({"api":"getConfig","type":"request","message":[]})"},
        {"null-text", R"({"api":null,"type":"request","message":{}})"},
        {"extra-keys", R"({"api":"setConfig","type":"request","seq":5,"message":{"byte_rate":1}})"},
    };
    seed_list seeds;
    for (const auto& [name, text] : commands) {
        // The zero byte selects the echo answer and the first topic. It must be a char: appending
        // the string literal "\0" would add nothing, and the fuzzer would take the closing brace
        // as its control byte.
        seeds.emplace_back(name, text + '\0');
    }
    seeds.emplace_back("getConfig-refused", commands[0].second + '\x01');
    seeds.emplace_back("getConfig-undecodable", commands[0].second + '\x02');
    // Byte 3 gives 3 % 4 = 3, the fixed text, and 3 / 8 = 0, the first entry of non_objects, which
    // is "[1,2]".
    seeds.emplace_back("getConfig-array-result", commands[0].second + '\x03');
    // Byte 4 gives 4 % 4 = 0, the echo answer, and (4 / 4) % 2 = 1, the second topic.
    seeds.emplace_back("getConfig-other-topic", commands[0].second + '\x04');
    // Byte 0x13 is 19: 19 % 4 = 3 selects the fixed text, (19 / 4) % 2 = 0 the first topic, and 19
    // / 8 = 2 the third entry of non_objects, the empty text. Reordering that list changes what
    // this seed tests.
    seeds.emplace_back("getConfig-empty-result", commands[0].second + '\x13');
    return seeds;
}

// Seed names become file names, so they must be unique within a list, or the later seed replaces
// the earlier one. Existing files of the same name are overwritten and others are left alone,
// which keeps regression inputs added by hand as long as their names differ.
void write_seeds(const std::filesystem::path& root, const std::string& fuzzer,
                 const seed_list& seeds) {
    const std::filesystem::path folder = root / fuzzer;
    // Missing parent folders are created too, and a folder that already exists is no error, so the
    // program can be run again on the same corpus.
    std::filesystem::create_directories(folder);
    for (const auto& [name, data] : seeds) {
        // Binary mode keeps newline bytes in frames from being translated on Windows. The
        // temporary stream closes the file at the end of the statement.
        std::ofstream(folder / name, std::ios::binary) << data;
    }
    std::cout << fuzzer << ": " << seeds.size() << " seeds\n";
}

}  // namespace

int main(int argc, char** argv) {
    // The directory has no default, so a call without it ends here with status 2 before anything
    // is written.
    if (argc != 2) {
        std::cerr << "usage: mrp_fuzz_seeds <corpus directory>\n";
        return 2;
    }
    const std::filesystem::path root = argv[1];
    // The second argument names the folder and has to match the fuzzer whose input layout the list
    // follows, since the trailing control bytes mean different things to each.
    write_seeds(root, "req_result_decode_fuzzer", body_seeds());
    write_seeds(root, "client_receive_fuzzer", client_seeds());
    write_seeds(root, "sim_frames_fuzzer", sim_seeds());
    write_seeds(root, "plugin_bus_fuzzer", bus_seeds());
    write_seeds(root, "plugin_mqtt_fuzzer", mqtt_seeds());
    return 0;
}
