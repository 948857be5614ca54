/*
 * Runs a host process against a simulator under HTTP load, restarts the simulator along the way,
 * and judges whether the host stayed healthy. run starts the simulator first, because the host is
 * given its port, then the load and a sampling thread. The host is measured at rest after the
 * warm-up and again after the last call, and report compares the two. Samples are shared with the
 * sampling thread under m_samplesMutex and serve the printed table, not the verdict.
 */
#include "SoakRun.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <regex>
#include <stdexcept>

#include "HttpLoad.h"
#include "ProcessProbe.h"
#include "support/ChildProcess.h"

namespace kvz::soak {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

std::string makeWorkDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mrp-soak-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string's own buffer, so pattern then holds the
    // real name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a work directory");
    }
    return pattern;
}

}  // namespace

SoakRun::SoakRun(SoakOptions options) : m_options(std::move(options)) {}

SoakRun::~SoakRun() {
    // The sampling thread uses members of this object, so it must end before they are destroyed,
    // also when run is left by an exception.
    m_sampling = false;
    if (m_sampler.joinable()) {
        m_sampler.join();
    }
}

void SoakRun::startSimulator(std::uint16_t port) {
    // The number rises once per call, so retries within one start share a log name while each
    // restart gets a new one.
    const std::string log = m_workDir + "/sim-" + std::to_string(m_simStarts++) + ".log";
    // The old simulator's port may still be held for a moment after it exits.
    for (int attempt = 0; attempt < 50; ++attempt) {
        m_sim = std::make_unique<test_support::ChildProcess>(
            m_options.simPath,
            std::vector<std::string>{"--listen", "127.0.0.1:" + std::to_string(port)},
            test_support::ChildProcess::LogFile{log});
        const auto bound = m_sim->waitForLogLine(
            std::regex("sma-sim listening on 127\\.0\\.0\\.1:([0-9]+)"), std::chrono::seconds(20));
        if (bound) {
            // The port is read back from the log because port 0 lets the system choose one.
            m_simPort = static_cast<std::uint16_t>(std::stoi(*bound));
            return;
        }
        m_sim->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    throw std::runtime_error("sma-sim did not start; see " + log);
}

void SoakRun::startHost() {
    const std::string log = m_workDir + "/host.log";
    // The simulator's address is fixed on the command line here, so a restarted simulator has to
    // come back on the same port.
    m_host = std::make_unique<test_support::ChildProcess>(
        m_options.hostPath,
        std::vector<std::string>{"--plugin", m_options.pluginPath, "--http", "127.0.0.1:0", "--sma",
                                 "127.0.0.1:" + std::to_string(m_simPort), "--log-level", "error"},
        test_support::ChildProcess::LogFile{log});
    const auto bound = m_host->waitForLogLine(
        std::regex("http listening on 127\\.0\\.0\\.1:([0-9]+)"), std::chrono::seconds(30));
    if (!bound) {
        throw std::runtime_error("mukvz-host did not start; see " + log);
    }
    m_httpPort = static_cast<std::uint16_t>(std::stoi(*bound));
}

void SoakRun::restartSimulator() {
    m_sim->stop();
    // Recorded once the old simulator has stopped, in seconds since the load began.
    m_restartTimes.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count());
    startSimulator(m_simPort);
}

void SoakRun::waitForCalls(std::uint64_t count) {
    while (m_load->completed() < count) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The link is back once every connection has had a call succeed since now.
bool SoakRun::waitUntilCallsSucceed(std::chrono::seconds limit) {
    // Successes are counted over all workers together: with 8 connections and 5000 successes so
    // far, the wait ends at 5008.
    const std::uint64_t before = m_load->count(HttpLoad::ok);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (m_load->count(HttpLoad::ok) < before + m_options.connections) {
        // Once all calls are made no further success can come, so waiting longer is pointless. In
        // that case, as at the deadline, a single new success is enough.
        if (std::chrono::steady_clock::now() > deadline || m_load->completed() >= m_options.calls) {
            return m_load->count(HttpLoad::ok) > before;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The host with no HTTP connection open and no call running: its descriptor count once two
// readings 100 ms apart agree, and its resident memory then.
SoakRun::AtRest SoakRun::measureAtRest() {
    // Returns once the workers have closed their connections, so the host's side of them can wind
    // down during the readings below.
    m_load->pause();
    AtRest rest;
    // The largest value cannot equal a real count, which forces at least two readings.
    std::size_t previous = static_cast<std::size_t>(-1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        rest.fds = ProcessProbe::openDescriptors(m_host->pid());
        // If the count has not settled after 5 seconds, the latest reading is used as it is.
        if (rest.fds == previous || std::chrono::steady_clock::now() > deadline) {
            break;
        }
        previous = rest.fds;
    }
    rest.rss = ProcessProbe::residentBytes(m_host->pid());
    m_load->resume();
    return rest;
}

void SoakRun::sampleLoop() {
    while (m_sampling) {
        const Sample s{
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count(),
            m_load->completed(), ProcessProbe::residentBytes(m_host->pid()),
            ProcessProbe::openDescriptors(m_host->pid())};
        {
            // Only the append is locked; the /proc reads happen before it.
            std::lock_guard<std::mutex> lock(m_samplesMutex);
            m_samples.push_back(s);
        }
        std::this_thread::sleep_for(m_options.sampleEvery);
    }
}

// Returns 0 when the soak passed, 1 when a check failed and 2 when the simulator or the host did
// not start.
int SoakRun::run() {
    m_workDir = makeWorkDir();
    try {
        startSimulator(0);
        startHost();
    } catch (const std::exception& e) {
        std::cerr << "soak: " << e.what() << "\n";
        return 2;
    }
    const std::uint64_t calls = m_options.calls;
    // A tenth of the calls, but at least 20000, or half of them in a short run. 1000000 calls give
    // 100000, 100000 give 20000 and 10000 give 5000.
    const std::uint64_t warmup = std::max(calls / 10, std::min<std::uint64_t>(calls / 2, 20000));
    std::cout << "soak: " << calls << " calls over " << m_options.connections
              << " connections, host pid " << m_host->pid() << ", http port " << m_httpPort
              << ", sma-sim port " << m_simPort << ", logs in " << m_workDir << std::endl;

    // Set before the sampling thread starts, since samples and restart times are measured from it.
    m_started = std::chrono::steady_clock::now();
    m_load = std::make_unique<HttpLoad>(m_httpPort, m_options.connections, calls);
    m_load->start();
    // Must be true before the thread starts, or its loop would end at once.
    m_sampling = true;
    m_sampler = std::thread([this] { sampleLoop(); });

    waitForCalls(warmup);
    const AtRest baseline = measureAtRest();
    for (int k = 1; k <= m_options.restarts; ++k) {
        // Spreads the restarts evenly over the calls after the warm-up, leaving a stretch after
        // the last one. With 100000 calls, a warm-up of 20000 and 3 restarts, they come at 40000,
        // 60000 and 80000.
        waitForCalls(warmup + (calls - warmup) * static_cast<std::uint64_t>(k) /
                                  static_cast<std::uint64_t>(m_options.restarts + 1));
        restartSimulator();
        // A slow recovery is only printed; it does not fail the soak by itself.
        if (!waitUntilCallsSucceed(std::chrono::seconds(15))) {
            std::cout << "soak: calls did not succeed again after restart " << k << std::endl;
        }
    }
    m_load->join();
    // Taken before the final measurement, so that wait does not lower the reported rate; the pause
    // after the warm-up is included.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
    const AtRest final = measureAtRest();
    // The sampler reads the host's process id, so it ends before the host is stopped.
    m_sampling = false;
    m_sampler.join();
    const int hostExit = m_host->stop();
    m_sim->stop();
    return report(baseline, final, hostExit, seconds);
}

void SoakRun::printSamples() const {
    std::lock_guard<std::mutex> lock(m_samplesMutex);
    // Thins a long run to roughly 30 rows: 95 samples give a step of 3 and 32 rows, while fewer
    // than 60 are all printed.
    const std::size_t step = std::max<std::size_t>(1, m_samples.size() / 30);
    std::printf("%9s %12s %10s %10s %6s\n", "time s", "calls", "calls/s", "rss MiB", "fds");
    for (std::size_t i = 0; i < m_samples.size(); i += step) {
        const Sample& s = m_samples[i];
        // The rate covers the span since the previous printed row. The first row is compared with
        // itself, so its rate is 0.
        const Sample& p = m_samples[i >= step ? i - step : 0];
        const double rate = s.seconds > p.seconds
                                ? static_cast<double>(s.calls - p.calls) / (s.seconds - p.seconds)
                                : 0.0;
        std::printf("%9.1f %12llu %10.0f %10.1f %6zu\n", s.seconds,
                    static_cast<unsigned long long>(s.calls), rate,
                    static_cast<double>(s.rss) / kMiB, s.fds);
    }
}

int SoakRun::report(const AtRest& baseline, const AtRest& final, int hostExit, double seconds) {
    printSamples();
    std::printf("simulator restarts at:");
    for (double t : m_restartTimes) {
        std::printf(" %.1f s", t);
    }
    std::printf("\ncalls: %llu in %.1f s, %.0f calls/s\n",
                static_cast<unsigned long long>(m_load->completed()), seconds,
                static_cast<double>(m_load->completed()) / seconds);
    for (int o = 0; o < HttpLoad::outcomeCount; ++o) {
        const auto outcome = static_cast<HttpLoad::Outcome>(o);
        std::printf("  %-20s %llu\n", HttpLoad::outcomeName(outcome),
                    static_cast<unsigned long long>(m_load->count(outcome)));
    }
    // Converted before subtracting, because memory may have shrunk and an unsigned difference
    // would wrap around.
    const double growth =
        (static_cast<double>(final.rss) - static_cast<double>(baseline.rss)) / kMiB;
    std::printf(
        "host at rest after warm-up: rss %.1f MiB, %zu fds; at the end: rss %.1f MiB, "
        "%zu fds (rss %+.1f MiB)\nhost exit code %d\n",
        static_cast<double>(baseline.rss) / kMiB, baseline.fds,
        static_cast<double>(final.rss) / kMiB, final.fds, growth, hostExit);

    std::vector<std::string> failures;
    if (hostExit != 0) {
        failures.push_back("the host did not exit cleanly");
    }
    // Failed calls also count as completed, so single failures are tolerated as long as at least
    // one call succeeded.
    if (m_load->completed() != m_options.calls || m_load->count(HttpLoad::ok) == 0) {
        failures.push_back("the calls did not all complete, or none succeeded");
    }
    // The memory and descriptor limits apply only when check is set; the figures are printed
    // either way.
    if (m_options.check && final.rss > baseline.rss + m_options.allowedGrowth) {
        failures.push_back("the host's resident memory grew by more than the allowed 8 MiB");
    }
    if (m_options.check && final.fds > baseline.fds) {
        failures.push_back("the host's open descriptors grew");
    }
    for (const std::string& f : failures) {
        std::printf("SOAK FAILED: %s (logs in %s)\n", f.c_str(), m_workDir.c_str());
    }
    if (failures.empty()) {
        std::printf("soak passed\n");
        // Logs are deleted only after a pass, so a failed run leaves them for inspection.
        if (!m_options.keepLogs) {
            std::filesystem::remove_all(m_workDir);
        }
    }
    return failures.empty() ? 0 : 1;
}

}  // namespace kvz::soak
