// path-rpc-ping PORT COUNT: one raw RPC round trip after another over one connection to
// 127.0.0.1:PORT (no client library in the way); prints the median and 99th percentile in µs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "PathTools.h"
#include "rpc/frame_header.h"

namespace {

// recv may return fewer bytes than asked for, so it repeats until `size` bytes are in. False means
// the peer closed or the call failed; part of `data` may then be filled.
bool readExactly(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t got = ::recv(fd, data, size, 0);
        if (got <= 0) {
            return false;
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// One call frame carrying the argument "{}" as a one-element array.
std::string callFrame(std::uint64_t id) {
    // MessagePack: 0x91 opens an array of one, 0xa2 a string of two bytes, so the body is 4 bytes
    // long.
    const std::string body = "\x91\xa2{}";
    kvz::rpc::frame_header header;
    header.body_length = static_cast<std::uint32_t>(body.size());
    header.call_id = id;
    header.function_id = 1;
    const kvz::rpc::header_bytes head = kvz::rpc::encode_header(header);
    return std::string(reinterpret_cast<const char*>(head.data()), head.size()) + body;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: path-rpc-ping PORT COUNT\n");
        return 2;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        return 1;
    }
    // Keeps Nagle's algorithm from delaying the small frames, which would show up in the measured
    // times.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int count = std::atoi(argv[2]);
    std::vector<double> samples;
    char head[kvz::rpc::frame_header_size];
    std::string body;
    for (int i = 0; i < count; ++i) {
        // Built before the clock starts, so encoding is not part of the round trip.
        const std::string frame = callFrame(static_cast<std::uint64_t>(i + 1));
        const auto start = std::chrono::steady_clock::now();
        // Anything short of the full frame counts as a failure; there is no loop to send the rest.
        if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(frame.size()) ||
            !readExactly(fd, head, sizeof head)) {
            std::fprintf(stderr, "link lost\n");
            return 1;
        }
        // The answer's own header gives its length. The body must be read to its end, or the next
        // header read would start inside it.
        body.resize(kvz::rpc::decode_header(head).body_length);
        if (!readExactly(fd, body.data(), body.size())) {
            std::fprintf(stderr, "link lost\n");
            return 1;
        }
        samples.push_back(kvz::bench::microsecondsSince(start));
    }
    ::close(fd);
    // With 100 samples the nearest ranks are index 50 for the median (0.5 * 99 + 0.5 = 50) and
    // index 98 for the 99th percentile (98.51 cut to 98). With a COUNT of 0 both print 0.0.
    std::printf("rpc_rtt_median_us %.1f\nrpc_rtt_p99_us %.1f\n", kvz::bench::quantile(samples, 0.5),
                kvz::bench::quantile(samples, 0.99));
    return 0;
}
