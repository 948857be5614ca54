#pragma once

#include <Poco/JSON/Object.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim/ReplayCatalog.h"
#include "sim/ReplayPlayback.h"
#include "sim/ServiceConfig.h"

namespace kvz::sim {

class JsonArgument;

// The sixteen replay operations of the service, carried out in memory: name and JSON argument
// text in, result code and JSON text out. No I/O; the network server in front of it only moves
// bytes.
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

    // The names of the sixteen operations, in their fixed order.
    static const std::vector<std::string>& operationNames();

    static constexpr double minSpeed = 0.125;
    static constexpr double maxSpeed = 16.0;

  private:
    using Result = Poco::JSON::Object::Ptr;
    using Handler = Result (ReplayService::*)(const JsonArgument&);
    struct Operation {
        const char* name;
        Handler handler;
    };
    static const std::vector<Operation>& operations();

    Result setFileDir(const JsonArgument& argument);
    Result getFileDir(const JsonArgument& argument);
    Result addRecord(const JsonArgument& argument);
    Result getRecords(const JsonArgument& argument);
    Result openReplay(const JsonArgument& argument);
    Result pauseReplay(const JsonArgument& argument);
    Result stopReplay(const JsonArgument& argument);
    Result getPlanInfo(const JsonArgument& argument);
    Result getPlanList(const JsonArgument& argument);
    Result getConfig(const JsonArgument& argument);
    Result setConfig(const JsonArgument& argument);
    Result getFileSize(const JsonArgument& argument);
    Result getFilePos(const JsonArgument& argument);
    Result setFilePos(const JsonArgument& argument);
    Result getSpeed(const JsonArgument& argument);
    Result setSpeed(const JsonArgument& argument);

    Result status(const ReplaySource& source, std::uint64_t position, const std::string& state);
    Result playbackStatus();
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
