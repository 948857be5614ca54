#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvz::test_support {
class ChildProcess;
}

namespace kvz::soak {

class HttpLoad;

struct SoakOptions {
    std::uint64_t calls = 1000000;
    std::size_t connections = 16;
    int restarts = 4;
    // Fail (exit 1) when the host's resident memory grew by more than this after warm-up, or its
    // descriptor count grew at all.
    bool check = false;
    std::uint64_t allowedGrowth = 8 * 1024 * 1024;
    std::chrono::milliseconds sampleEvery{500};
    std::string hostPath;
    std::string pluginPath;
    std::string simPath;
    bool keepLogs = false;
};

// One soak run: starts sma-sim and mukvz-host as processes, pushes the calls through the host's
// HTTP front end (and so through the plugin's RPC client), restarts the simulator at evenly spaced
// points after the warm-up, samples the host's resident memory and open descriptors over time,
// and prints calls per second, outcomes by kind and the samples. The host is measured at rest
// (load paused, its connections closed) after the warm-up and again at the end, after the last
// restart has settled.
//
// Runs on the caller's thread plus a sampler thread and the load's workers. run() returns the exit
// code: 0, 1 when a check failed, 2 when the processes could not be started.
class SoakRun {
  public:
    explicit SoakRun(SoakOptions options);
    ~SoakRun();
    SoakRun(const SoakRun&) = delete;
    SoakRun& operator=(const SoakRun&) = delete;

    int run();

  private:
    struct Sample {
        double seconds;
        std::uint64_t calls;
        std::uint64_t rss;
        std::size_t fds;
    };
    struct AtRest {
        std::uint64_t rss = 0;
        std::size_t fds = 0;
    };

    void startSimulator(std::uint16_t port);
    void startHost();
    void restartSimulator();
    void waitForCalls(std::uint64_t count);
    bool waitUntilCallsSucceed(std::chrono::seconds limit);
    AtRest measureAtRest();
    void sampleLoop();
    int report(const AtRest& baseline, const AtRest& final, int hostExit, double seconds);
    void printSamples() const;

    SoakOptions m_options;
    std::string m_workDir;
    std::chrono::steady_clock::time_point m_started;
    std::unique_ptr<test_support::ChildProcess> m_sim;
    std::unique_ptr<test_support::ChildProcess> m_host;
    std::uint16_t m_simPort = 0;
    std::uint16_t m_httpPort = 0;
    int m_simStarts = 0;
    std::vector<double> m_restartTimes;
    std::unique_ptr<HttpLoad> m_load;

    std::atomic<bool> m_sampling{false};
    mutable std::mutex m_samplesMutex;
    std::vector<Sample> m_samples;
    std::thread m_sampler;
};

}  // namespace kvz::soak
