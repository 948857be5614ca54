#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "rpc/frame_codec.h"
#include "rpc/frame_header.h"

namespace kvz::test_support {

// A tiny blocking client of the simulator for tests: plain sockets, frames built and read with
// the shared codec, every read bounded by a timeout so that a silent server fails the test
// instead of hanging it, and so is every send that makes no progress (a server that does not read).
// One thread at a time; throws std::runtime_error on socket failures and on a timeout.
class SimTestClient {
  public:
    struct Frame {
        rpc::frame_header header;
        std::string body;
    };

    SimTestClient(const std::string& address, unsigned short port);
    ~SimTestClient();
    SimTestClient(const SimTestClient&) = delete;
    SimTestClient& operator=(const SimTestClient&) = delete;

    // Raw bytes, for heartbeats and garbage.
    void send(const std::string& bytes);
    // Sends a call request frame with the given call id.
    void sendCall(std::uint64_t callId, const std::string& name, const std::string& json);
    // The next frame, or nullopt when the server closed the connection.
    std::optional<Frame> readFrame();
    // Sends a call with the next call id, reads its answer and checks the id.
    rpc::call_result call(const std::string& name, const std::string& json);
    // True when the server closes the connection (end of stream or reset) before the timeout.
    bool closedByServer();
    // True when bytes (or the end of the stream) arrive within `wait`; reads nothing.
    bool readableWithin(std::chrono::milliseconds wait);
    // Ends the sending side (FIN); answers can still be read.
    void finishSending();
    // Resets the connection (RST, nothing more sent or read), as a client does that is killed
    // or gives up; the client is unusable afterwards.
    void abort();

    static std::string frame(const rpc::frame_header& header, const std::string& body);
    static std::string callFrame(std::uint64_t callId, const std::string& name,
                                 const std::string& json);

    // A bound on a hang, not on speed: the simulator answers every call but promises no pace, and
    // a step that moves megabytes (a listing of 10 MiB of records, a frame of 10 MiB) took over
    // 10 s under ThreadSanitizer with eight tests at once on two cores, 1.7 s alone. Far below
    // the test runner's limit of 300 s, so a silent server still fails the test by name.
    static constexpr std::chrono::seconds timeout{60};

  private:
    // Reads exactly `size` bytes; false on end of stream before the first byte.
    bool readExactly(char* out, std::size_t size);

    int m_fd = -1;
    std::uint64_t m_nextCallId = 1;
};

}  // namespace kvz::test_support
