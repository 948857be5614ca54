#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kvz::abuse {

// The highest resident memory a process reaches while it is watched: a thread of its own reads
// /proc/<pid>/status at a short fixed interval between start and stop.
//
// The owner calls every member; peak() may be read at any time. Throws std::system_error when the
// thread cannot start.
class ResidentPeak {
  public:
    explicit ResidentPeak(pid_t pid);
    ResidentPeak(const ResidentPeak&) = delete;
    ResidentPeak& operator=(const ResidentPeak&) = delete;
    ~ResidentPeak();

    void start();
    void stop();
    std::uint64_t peak() const { return m_peak.load(); }

  private:
    void sample();

    const pid_t m_pid;
    std::atomic<std::uint64_t> m_peak{0};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace kvz::abuse
