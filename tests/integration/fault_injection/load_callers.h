#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvz {
class MqttClient;
class PluginMissionReplay;
class WebApiBasic;
}  // namespace kvz

namespace kvz::test_support {

// Many threads that keep calling through a started plugin, over its three front ends (most through
// the HTTP routes, some through the MQTT command channel and the bus), each call with a request of
// its own, and that judge every call as it ends:
//   - it ends within the call timeout (rpc::call_timeout) plus `slack`, and a timeout never comes
//     early;
//   - it returns the answer to its own request (the server echoes each argument), or fails with
//     one of the specified exceptions: "timeout or deferred", "broken promise", std::logic_error
//     (empty text: a response body that could not be read) or "unpack failed: Args not match!";
//   - once heal() has been called, every call that starts `recovery` later succeeds.
//
// The MQTT client gets a transport of the load's own that hands each reply back to the thread
// whose command it answers (the plugin publishes on the thread that delivered the command).
//
// Threads: the owner calls start, heal, stop and the observers; the callers are internal. Owned
// by the test, which keeps the plugin, the route registry and the MQTT client alive until stop()
// has returned. Nothing throws; violations are collected as text.
class load_callers {
  public:
    using clock = std::chrono::steady_clock;

    struct totals {
        std::uint64_t calls = 0;
        std::uint64_t answered = 0;
        std::uint64_t timed_out = 0;
        std::uint64_t broken = 0;
        std::uint64_t other_failures = 0;  // logic_error, invalid_argument
        std::uint64_t checked_after_heal = 0;
    };

    load_callers(PluginMissionReplay& plugin, WebApiBasic& routes, MqttClient& mqtt,
                 std::chrono::milliseconds slack, std::chrono::milliseconds recovery);
    ~load_callers();  // stops
    load_callers(const load_callers&) = delete;
    load_callers& operator=(const load_callers&) = delete;

    void start(std::size_t threads, std::uint32_t seed);
    // The faults have stopped now.
    void heal();
    void stop();

    totals tally() const;
    std::vector<std::string> violations() const;

  private:
    enum class outcome { answered, timed_out, broken, other_failure };
    struct caller_state;

    void run(std::size_t index, std::uint32_t seed);
    outcome call_http(caller_state& state, const std::string& op, const std::string& request);
    outcome call_mqtt(caller_state& state, const std::string& op, const std::string& request);
    outcome call_bus(caller_state& state, const std::string& request);
    template <typename Call>
    outcome judge(caller_state& state, Call call);
    void record(caller_state& state, outcome result, clock::time_point started,
                clock::time_point ended, const std::string& what);
    void violation(std::string text);

    PluginMissionReplay& plugin;
    WebApiBasic& routes;
    MqttClient& mqtt;
    const std::chrono::milliseconds slack;
    const std::chrono::milliseconds recovery;
    std::atomic<bool> stopping{false};
    std::atomic<clock::rep> healed_at{0};  // 0: not healed
    std::vector<std::unique_ptr<caller_state>> states;
    std::vector<std::thread> threads;
    mutable std::mutex violations_mutex;
    std::vector<std::string> found;
    std::size_t dropped_violations = 0;
};

}  // namespace kvz::test_support
