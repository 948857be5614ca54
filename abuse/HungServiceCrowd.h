#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kvz::abuse {

// The hung-service attack's crowd: `callers` raw-socket clients each make one call at once
// against a host whose service accepts and reads but never answers, and while they wait one
// health request goes in beside them. Every call is to be answered (503 or 504) within the
// call limit, health within the health limit, none dropped.
//
// run() is called on the runner's thread and returns when every call has been answered or the
// run's patience is over. Throws std::system_error when a connection cannot be opened.
class HungServiceCrowd {
  public:
    struct Figures {
        std::size_t callers = 0;
        std::size_t timedOut = 0;  // 504: the call went out and no answer came
        std::size_t refused = 0;   // 503 with Retry-After: it could not be started in time
        std::size_t other = 0;     // any other status, or a 503 without Retry-After
        std::size_t dropped = 0;   // no answer at all
        double slowestMs = 0;
        double slowestRefusalMs = 0;
        int healthStatus = 0;
        double healthMs = 0;
    };

    static Figures run(std::uint16_t port, std::size_t callers);
    static std::string describe(const Figures& figures);
    // What of the figures misses its target; empty when nothing does.
    static std::vector<std::string> missed(const Figures& figures);
};

}  // namespace kvz::abuse
