#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kvz::test_support {

// A TCP server on 127.0.0.1 at a free port that accepts connections, reads and drops whatever
// arrives and never answers: an SMA micro service that has stopped responding. It counts the
// connections it accepted and those the other side has closed, so a test can see a link come up
// and go down.
//
// Its thread polls the sockets; the counters may be read from the test thread. The constructor
// throws std::system_error when it cannot listen.
class SilentPeer {
  public:
    SilentPeer();
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;
    ~SilentPeer();

    unsigned short port() const { return m_port; }
    bool waitForAccepted(int count, std::chrono::milliseconds timeout);
    bool waitForClosed(int count, std::chrono::milliseconds timeout);

  private:
    void run();

    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    unsigned short m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_accepted = 0;
    int m_closed = 0;
    std::thread m_thread;
};

}  // namespace kvz::test_support
