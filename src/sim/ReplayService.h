#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "sim/ReplayCatalog.h"
#include "sim/ReplayPlayback.h"
#include "sim/ServiceConfig.h"

namespace kvz::sim {

class JsonArgument;

// The replay operations of the service (operations/Operations.h), carried out in memory: name and
// JSON argument text in, result code and JSON text out. No I/O; the network server in front of it
// only moves bytes.
//
// Thread-safe: any number of threads may call `call` at once; calls are serialised by one lock.
// Shared by the server's sessions, owned by the server. Never throws: every failure, including
// an unknown name and malformed JSON, becomes a non-zero code with a message.
class ReplayService {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;

    struct Reply {
        int code = 0;      // 0 on success, an ErrorCode value otherwise
        std::string text;  // the result object as compact JSON, or the error message
    };

    // `clock` gives the time by which a playing replay advances; tests pass their own.
    explicit ReplayService(Clock clock = &std::chrono::steady_clock::now);
    ReplayService(const ReplayService&) = delete;
    ReplayService& operator=(const ReplayService&) = delete;

    Reply call(const std::string& name, const std::string& argument);

    static constexpr double minSpeed = 0.125;
    static constexpr double maxSpeed = 16.0;

  private:
    // A handler gives its result as compact JSON text.
    using Handler = std::string (ReplayService::*)(const JsonArgument&);
    // The handler of the operation of exactly this name, or null when the list has none.
    static Handler handlerOf(const std::string& name);

    std::string setFileDir(const JsonArgument& argument);
    std::string getFileDir(const JsonArgument& argument);
    std::string addRecord(const JsonArgument& argument);
    std::string getRecords(const JsonArgument& argument);
    std::string openReplay(const JsonArgument& argument);
    std::string pauseReplay(const JsonArgument& argument);
    std::string stopReplay(const JsonArgument& argument);
    std::string getPlanInfo(const JsonArgument& argument);
    std::string getPlanList(const JsonArgument& argument);
    std::string getConfig(const JsonArgument& argument);
    std::string setConfig(const JsonArgument& argument);
    std::string getFileSize(const JsonArgument& argument);
    std::string getFilePos(const JsonArgument& argument);
    std::string setFilePos(const JsonArgument& argument);
    std::string getSpeed(const JsonArgument& argument);
    std::string setSpeed(const JsonArgument& argument);

    std::string status(const ReplaySource& source, std::uint64_t position,
                       const std::string& state);
    std::string playbackStatus();
    double rate() const { return static_cast<double>(m_config.byteRate) * m_speed; }

    std::mutex m_mutex;
    Clock m_clock;
    TimePoint m_now;  // the clock read once at the start of the call in progress
    ServiceConfig m_config;
    double m_speed = 1.0;
    ReplayCatalog m_catalog;
    ReplayPlayback m_playback;
};

}  // namespace kvz::sim
