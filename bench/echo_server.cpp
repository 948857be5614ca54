/*
 * Accepts loopback connections and echoes each framed call back with a success code in front, one
 * blocking thread per connection. The constructor listens and starts the accept thread, which
 * records each socket and starts a thread running serve() for it. serve() parses frames in place,
 * collects the answers of one batch as small heads plus slices of the receive buffer, and hands
 * them to write_all() together. The destructor wakes the threads by shutting the sockets down, and
 * closes the descriptors only after the joins.
 */
#include "echo_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "rpc/frame_codec.h"

namespace kvz::bench {

namespace {

constexpr std::size_t read_size = 256 * 1024;

// Writes every byte of the buffers; false when the peer is gone.
bool write_all(int fd, std::vector<iovec>& iov) {
    std::size_t first = 0;
    while (first < iov.size()) {
        // writev refuses more than IOV_MAX entries, and a batch holds two entries per answer, so a
        // large batch goes out in slices.
        const int count = static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX));
        ssize_t n = ::writev(fd, &iov[first], count);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // A partial write is taken off the front of the list. With buffers of 10 and 5 bytes and n
        // = 12, the first is used up, the second moves on by 2 with 3 left, and the next writev
        // starts there.
        while (n > 0 && first < iov.size()) {
            const std::size_t step = std::min<std::size_t>(n, iov[first].iov_len);
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + step;
            iov[first].iov_len -= step;
            n -= static_cast<ssize_t>(step);
            if (iov[first].iov_len == 0) {
                ++first;
            }
        }
    }
    return true;
}

// Header and the two bytes [0x92, 0x00] that turn the request body [0x91, arg] into [0, arg].
using reply_head = std::array<std::uint8_t, rpc::frame_header_size + 2>;

}  // namespace

echo_server::echo_server(bool answer, std::uint16_t port) : answering(answer) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        ::listen(listener, 128) < 0) {
        throw std::system_error(errno, std::generic_category(), "echo_server listen");
    }
    // With port 0 the system picks the port at bind, so the real number has to be read back.
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    port_number = ntohs(address.sin_port);
    acceptor = std::thread([this] { accept_loop(); });
}

echo_server::~echo_server() {
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    // Once the acceptor has ended nobody adds connections or threads, so the joins below can walk
    // `threads` without the mutex.
    acceptor.join();
    {
        // Shutdown wakes threads blocked in recv but keeps the descriptor numbers taken, so none
        // can be reused while a thread still works with it.
        std::lock_guard<std::mutex> lock(mutex);
        for (int fd : connections) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int fd : connections) {
        ::close(fd);
    }
    ::close(listener);
}

void echo_server::accept_loop() {
    while (!stopping) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;
        }
        // Without Nagle's algorithm a small answer leaves at once instead of waiting for earlier
        // data to be acknowledged.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard<std::mutex> lock(mutex);
        connections.push_back(fd);
        threads.emplace_back([this, fd] { serve(fd); });
    }
}

void echo_server::serve(int fd) {
    std::vector<char> buffer(read_size);
    std::size_t filled = 0;
    std::vector<reply_head> heads;
    std::vector<iovec> iov;
    std::vector<std::pair<std::size_t, std::size_t>> bodies;  // offset and size in `buffer`
    for (;;) {
        // A recv with no room would return 0, which reads below as a closed connection, so free
        // space must exist first.
        if (filled == buffer.size()) {
            buffer.resize(buffer.size() * 2);
        }
        const ssize_t n = ::recv(fd, buffer.data() + filled, buffer.size() - filled, 0);
        if (n <= 0) {
            return;
        }
        filled += static_cast<std::size_t>(n);
        std::size_t offset = 0;
        heads.clear();
        iov.clear();
        bodies.clear();
        for (;;) {
            const rpc::parsed_frame f =
                rpc::parse_frame(buffer.data() + offset, filled - offset, rpc::server_frame_rules);
            if (f.status == rpc::frame_status::need_more) {
                // Makes room for the whole frame once it is moved to the front. Resizing may move
                // the storage, which is why answers are held as offsets until this loop is over.
                if (f.size > buffer.size()) {
                    buffer.resize(f.size);
                }
                break;
            }
            if (f.status != rpc::frame_status::complete) {
                return;
            }
            const std::size_t body_offset = offset + rpc::frame_header_size + 1;
            offset += f.size;
            // The offset has already passed this frame, so a skipped frame is still dropped from
            // the buffer.
            if (f.header.body_length < 2 || !answering) {
                continue;  // heartbeats, and everything when silent
            }
            rpc::frame_header h;
            // One leading byte becomes two: a 4-byte body (0x91 and 3 argument bytes) gives a
            // 5-byte answer, 2 bytes from the head and 3 from the buffer.
            h.body_length = f.header.body_length + 1;
            h.call_id = f.header.call_id;
            reply_head head{};
            rpc::encode_header(h, head.data());
            head[rpc::frame_header_size] = 0x92;
            head[rpc::frame_header_size + 1] = 0x00;
            heads.push_back(head);
            bodies.emplace_back(body_offset, f.header.body_length - 1);
        }
        // Pointers are taken only now, when neither `heads` nor `buffer` can grow before the write
        // is done.
        for (std::size_t i = 0; i < heads.size(); ++i) {
            iov.push_back({heads[i].data(), heads[i].size()});
            iov.push_back({buffer.data() + bodies[i].first, bodies[i].second});
        }
        if (!iov.empty() && !write_all(fd, iov)) {
            return;
        }
        // Keeps the unfinished frame at the front. This must follow the write, whose entries point
        // into the same buffer.
        std::memmove(buffer.data(), buffer.data() + offset, filled - offset);
        filled -= offset;
    }
}

}  // namespace kvz::bench
