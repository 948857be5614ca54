#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvz::fuzz {

// One end of a loopback TCP connection, driven with plain blocking system calls and poll()
// deadlines, so a harness can write exactly the bytes it wants, where it wants them split, and
// read with a bound instead of hanging.
//
// Used by one thread at a time; owns its descriptor and closes it when destroyed. Nothing throws:
// every operation reports failure through its result.
class tcp_stream {
  public:
    using clock = std::chrono::steady_clock;

    tcp_stream() = default;
    explicit tcp_stream(int fd) : fd_(fd) {}
    tcp_stream(tcp_stream&& other) noexcept;
    tcp_stream& operator=(tcp_stream&& other) noexcept;
    tcp_stream(const tcp_stream&) = delete;
    tcp_stream& operator=(const tcp_stream&) = delete;
    ~tcp_stream() { close(); }

    // Connects to 127.0.0.1:port; an invalid stream when that fails.
    static tcp_stream connect_loopback(std::uint16_t port);

    bool is_open() const { return fd_ >= 0; }

    // Writes everything (no SIGPIPE); false when the peer has gone.
    bool send_all(const char* data, std::size_t size);
    bool send_all(const std::string& bytes) { return send_all(bytes.data(), bytes.size()); }

    // Reads exactly `size` bytes before the deadline; false on end of stream, error or time-out.
    bool read_exact(char* out, std::size_t size, clock::time_point deadline);

    // Appends what arrives before the deadline to `out`, until the peer closes (true) or the
    // deadline passes or an error occurs (false).
    bool read_to_end(std::string& out, clock::time_point deadline);

    // Appends what arrives before the deadline to `out` (at least one byte); false on end of
    // stream, error or time-out.
    bool read_some(std::string& out, clock::time_point deadline);

    // Reads and drops whatever is already waiting, without blocking.
    void discard_pending();

    // Ends the connection with a reset instead of an orderly close.
    void close_with_reset();
    void close();

  private:
    bool wait_readable(clock::time_point deadline);
    // One receive into `out`, waiting until the deadline: the bytes appended, 0 at the end of the
    // stream, -1 on an error or when the deadline passed.
    long receive_into(std::string& out, clock::time_point deadline);

    int fd_ = -1;
};

}  // namespace kvz::fuzz
