#include "support/blocking_echo_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "rpc/frame_header.h"
#include "support/loopback_port.h"
#include "support/one_string_array.h"

namespace kvz::test_support {

namespace {

// What a connection reads into at first; it grows to the length of a longer frame in progress.
constexpr std::size_t first_buffer_size = 64 * 1024;

enum class verdict { whole, need_more, broken };

struct examined {
    verdict status = verdict::need_more;
    rpc::frame_header header;
    std::size_t size = 0;  // whole: the frame's bytes; need_more: the bytes it needs in all
};

// The first frame of data[0, size), judged as the link's rules say a server must judge it.
examined examine(const std::uint8_t* data, std::size_t size) {
    examined e;
    if (size < rpc::frame_header_size) {
        e.size = rpc::frame_header_size;
        return e;
    }
    e.header = rpc::decode_header(data);
    const rpc::frame_header& h = e.header;
    const bool heartbeat = h.call_id == 0 && h.body_length == 0;
    const bool call_length = h.call_id != 0 && h.body_length >= rpc::min_body_length &&
                             h.body_length <= rpc::max_body_length;
    if (h.magic != rpc::frame_magic || h.frame_type != rpc::frame_type_call ||
        !(heartbeat || call_length)) {
        e.status = verdict::broken;
        return e;
    }
    e.size = rpc::frame_header_size + h.body_length;
    if (size < e.size) {
        return e;
    }
    const bool valid = heartbeat || one_string_array(data + rpc::frame_header_size, h.body_length);
    e.status = valid ? verdict::whole : verdict::broken;
    return e;
}

// Appends the answer [0, argument] to the call `header` whose body [argument] is at `body`: the
// same bytes with the array header 0x91 replaced by 0x92 0x00.
void append_answer(std::string& answers, const rpc::frame_header& call, const std::uint8_t* body) {
    rpc::frame_header h;
    h.body_length = call.body_length + 1;
    h.call_id = call.call_id;
    const rpc::header_bytes head = rpc::encode_header(h);
    answers.append(reinterpret_cast<const char*>(head.data()), head.size());
    answers.push_back(static_cast<char>(0x92));
    answers.push_back(0);
    answers.append(reinterpret_cast<const char*>(body) + 1, call.body_length - 1);
}

struct batch {
    std::size_t used = 0;    // bytes of whole frames at the start of the input
    std::size_t needed = 0;  // the length of the frame in progress after them, when known
    std::size_t frames = 0;
    bool broken = false;
};

// Answers every whole frame at the start of data[0, size) into `answers`.
batch answer_frames(const std::uint8_t* data, std::size_t size, std::string& answers) {
    batch b;
    for (;;) {
        const examined e = examine(data + b.used, size - b.used);
        if (e.status == verdict::broken) {
            b.broken = true;
            return b;
        }
        if (e.status == verdict::need_more) {
            b.needed = e.size;
            return b;
        }
        if (e.header.body_length > 0) {
            append_answer(answers, e.header, data + b.used + rpc::frame_header_size);
        }
        ++b.frames;
        b.used += e.size;
    }
}

bool send_all(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

blocking_echo_server::blocking_echo_server() {
    listener = loopbackListener(128, port_number);
    acceptor = std::thread([this] { accept_loop(); });
}

blocking_echo_server::~blocking_echo_server() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    ::shutdown(listener, SHUT_RDWR);  // accept() returns
    acceptor.join();
    close_connections();
    for (connection& c : connections) {  // no thread adds to the list any more
        c.thread.join();
    }
    ::close(listener);
}

void blocking_echo_server::accept_loop() {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) {
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        if (fd >= 0) {
            start_connection(fd);
        }
    }
}

void blocking_echo_server::start_connection(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reap_finished();
    connection& c = connections.emplace_back();
    c.fd = fd;
    ++accepted_count;
    c.thread = std::thread([this, &c] { serve(c); });
    changed.notify_all();
}

// One recv of what the socket holds, one send of the answers to every whole frame it completed.
void blocking_echo_server::serve(connection& c) {
    std::vector<std::uint8_t> input(first_buffer_size);
    std::size_t filled = 0;
    std::string answers;
    for (;;) {
        const ssize_t n = ::recv(c.fd, input.data() + filled, input.size() - filled, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
        answers.clear();
        const batch b = answer_frames(input.data(), filled, answers);
        frame_count += b.frames;
        if (b.broken) {
            ++broken_count;
            break;
        }
        if (!answers.empty() && !send_all(c.fd, answers)) {
            break;
        }
        std::memmove(input.data(), input.data() + b.used, filled - b.used);
        filled -= b.used;
        if (b.needed > input.size()) {
            input.resize(b.needed);  // at most a header and max_body_length: checked first
        }
    }
    finish(c);
}

void blocking_echo_server::finish(connection& c) {
    std::lock_guard<std::mutex> lock(mutex);
    ::close(c.fd);
    c.fd = -1;
    c.done = true;
}

void blocking_echo_server::reap_finished() {
    for (auto it = connections.begin(); it != connections.end();) {
        if (it->done) {
            it->thread.join();  // it set `done` as its last step under the lock
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
}

void blocking_echo_server::close_connections() {
    std::lock_guard<std::mutex> lock(mutex);
    for (connection& c : connections) {
        if (c.fd >= 0) {
            ::shutdown(c.fd, SHUT_RDWR);
        }
    }
}

std::size_t blocking_echo_server::accepted() const {
    std::lock_guard<std::mutex> lock(mutex);
    return accepted_count;
}

std::size_t blocking_echo_server::frames_received() const {
    return frame_count.load();
}

std::size_t blocking_echo_server::broken_frames() const {
    return broken_count.load();
}

bool blocking_echo_server::wait_for_accepted(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return accepted_count >= count; });
}

}  // namespace kvz::test_support
