// The plain blocking echo server that the benchmark and the soak mixture run the client against:
// its answers are the test server's, and its check of every frame counts what is broken.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "rpc/frame_codec.h"
#include "support/blocking_echo_server.h"
#include "support/rpc_test_server.h"

namespace {

using kvz::test_support::blocking_echo_server;
using kvz::test_support::rpc_test_server;

// A blocking socket to the server whose reads give up after 10 s.
class raw_peer {
  public:
    explicit raw_peer(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~raw_peer() { ::close(fd); }
    raw_peer(const raw_peer&) = delete;
    raw_peer& operator=(const raw_peer&) = delete;

    bool connected = false;

    void send_in_pieces(const std::string& bytes, std::size_t piece) {
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            const std::string part = bytes.substr(at, piece);
            ASSERT_EQ(static_cast<ssize_t>(part.size()),
                      ::send(fd, part.data(), part.size(), MSG_NOSIGNAL));
        }
    }
    // Exactly `size` bytes, or what came before the end or the time limit.
    std::string receive(std::size_t size) {
        std::string bytes(size, '\0');
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::recv(fd, bytes.data() + done, size - done, 0);
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        bytes.resize(done);
        return bytes;
    }
    // Whether the server closed the connection (within the time limit).
    bool closed_by_server() {
        char byte;
        return ::recv(fd, &byte, 1, 0) == 0;
    }

  private:
    int fd;
};

std::string frame(const kvz::rpc::frame_header& header, const std::string& body) {
    const auto head = kvz::rpc::encode_header(header);
    return std::string(head.begin(), head.end()) + body;
}

std::string call(std::uint64_t id, const std::string& argument) {
    const msgpack::sbuffer body = kvz::rpc::encode_arguments(argument);
    kvz::rpc::frame_header header;
    header.body_length = static_cast<std::uint32_t>(body.size());
    header.call_id = id;
    header.function_id = kvz::rpc::rpc_function_id("echo");
    return frame(header, std::string(body.data(), body.size()));
}

std::string heartbeat() {
    return frame(kvz::rpc::frame_header{}, "");
}

// A call frame changed by `edit` before it is sent.
std::string edited_call(const std::function<void(kvz::rpc::frame_header&, std::string&)>& edit) {
    const std::string whole = call(7, "x");
    kvz::rpc::frame_header header = kvz::rpc::decode_header(whole.data());
    std::string body = whole.substr(kvz::rpc::frame_header_size);
    edit(header, body);
    return frame(header, body);
}

struct frame_case {
    const char* name;
    std::string sent;
    std::size_t piece;       // bytes per send
    std::string answers;     // what comes back, when nothing is broken
    std::size_t frames = 0;  // whole valid frames the server counts
    bool broken = false;
    friend void PrintTo(const frame_case& c, std::ostream* os) { *os << c.name; }
};

std::vector<frame_case> frame_cases() {
    const std::string large(100000, 'L');
    return {
        {"calls_and_heartbeat_in_one_send", call(1, "a") + heartbeat() + call(2, "{}"), 1 << 20,
         rpc_test_server::response_frame(1, 0, "a") + rpc_test_server::response_frame(2, 0, "{}"),
         3},
        {"call_in_one_byte_pieces", call(3, "split"), 1,
         rpc_test_server::response_frame(3, 0, "split"), 1},
        {"call_longer_than_the_first_buffer", call(4, large), 7000,
         rpc_test_server::response_frame(4, 0, large), 1},
        {"bad_magic", edited_call([](auto& h, auto&) { h.magic = 40; }), 1 << 20, "", 0, true},
        {"publication_type", edited_call([](auto& h, auto&) { h.frame_type = 1; }), 1 << 20, "", 0,
         true},
        {"call_id_zero_with_a_body", edited_call([](auto& h, auto&) { h.call_id = 0; }), 1 << 20,
         "", 0, true},
        {"length_over_the_limit",
         edited_call([](auto& h, auto&) { h.body_length = kvz::rpc::body_length_limit; }), 1 << 20,
         "", 0, true},
        {"byte_after_the_array", edited_call([](auto& h, auto& body) {
             body += 'z';
             ++h.body_length;
         }),
         1 << 20, "", 0, true},
        {"two_elements", edited_call([](auto&, auto& body) { body[0] = static_cast<char>(0x92); }),
         1 << 20, "", 0, true},
    };
}

class BlockingEchoServerFrames : public ::testing::TestWithParam<frame_case> {};

// Catches a server whose answers differ from the test server's echo (the benchmark would compare
// unlike peers), and a frame check that lets a broken frame through or flags a whole one (the soak
// mixture's count of broken frames would then mean nothing).
TEST_P(BlockingEchoServerFrames, AnswersWholeCallsAndCountsBrokenFrames) {
    const frame_case& c = GetParam();
    blocking_echo_server server;
    raw_peer peer(server.port());
    ASSERT_TRUE(peer.connected);
    peer.send_in_pieces(c.sent, c.piece);
    if (c.broken) {
        EXPECT_TRUE(peer.closed_by_server());
    } else {
        EXPECT_EQ(c.answers, peer.receive(c.answers.size()));
    }
    EXPECT_EQ(c.frames, server.frames_received());
    EXPECT_EQ(c.broken ? 1u : 0u, server.broken_frames());
}

INSTANTIATE_TEST_SUITE_P(Table, BlockingEchoServerFrames, ::testing::ValuesIn(frame_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Catches a close that leaves a connection open (the soak's peer would then never close the link)
// or stops the server from accepting the client's next connection.
TEST(BlockingEchoServer, ClosesEveryConnectionAndGoesOnAccepting) {
    blocking_echo_server server;
    raw_peer first(server.port());
    raw_peer second(server.port());
    ASSERT_TRUE(server.wait_for_accepted(2, std::chrono::seconds(10)));
    server.close_connections();
    EXPECT_TRUE(first.closed_by_server());
    EXPECT_TRUE(second.closed_by_server());
    raw_peer third(server.port());
    third.send_in_pieces(call(9, "again"), 1 << 20);
    const std::string answer = rpc_test_server::response_frame(9, 0, "again");
    EXPECT_EQ(answer, third.receive(answer.size()));
    EXPECT_EQ(3u, server.accepted());
}

}  // namespace
