#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace Poco {
class Logger;
}

namespace kvz::host {

// Reads host-bus messages, one per line, from a file descriptor (standard input) on a thread of
// its own and hands each non-empty line to the handler. An exception that leaves the handler is
// logged as "bus message failed: <what>", followed by the message's api, msg_id and size when it
// is a JSON object with an "api", and reading goes on. End of input ends the reading
// thread, nothing else. A line longer than kMaxLine is dropped with an error.
//
// Owned by the Host; start, stop and the destructor are called on the Host's thread. The handler
// runs on the reader thread. stop() wakes the reader through a pipe of its own and joins it, so
// once it returns the handler runs no more. The constructor throws std::system_error when the
// wake-up pipe cannot be made. The descriptor is not owned.
class BusReader {
  public:
    using Handler = std::function<void(const std::string&)>;
    static constexpr std::size_t kMaxLine = 16u * 1024u * 1024u;

    BusReader(int fd, Handler handler, Poco::Logger& log);
    BusReader(const BusReader&) = delete;
    BusReader& operator=(const BusReader&) = delete;
    ~BusReader();

    void start();
    void stop();

  private:
    void runGuarded();
    void run();
    // Waits until input or the wake-up pipe is readable; false when stopping.
    bool waitForInput();
    void handleLine(std::string line);

    int m_fd;
    Handler m_handler;
    Poco::Logger& m_log;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};

}  // namespace kvz::host
