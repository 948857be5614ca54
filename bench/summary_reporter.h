#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace kvz::bench {

// Prints the usual console output and remembers every result, then writes the summary tables of
// bench/README.md: client latency against the raw ping-pong floor; call rates against both
// servers side by side, against the one-thread rate; the rates after a long answer against a fresh
// link's; the rates beside a slow call that read for itself against those beside one that waits on
// its future; the client's CPU per call; and memory, each with its target. With
// --benchmark_repetitions the medians are used.
//
// Threads: the benchmark runner's thread only. Owned by main. Throws nothing of its own.
class summary_reporter : public benchmark::ConsoleReporter {
  public:
    summary_reporter();
    void ReportRuns(const std::vector<Run>& runs) override;
    void print_table(std::ostream& out) const;

  private:
    // Counters by "function/args/threads", from the median aggregate when there is one.
    using counters = std::map<std::string, double>;
    counters values_of(const std::string& key) const;
    double rate(const char* function, int threads) const;
    double cpu_per_call(const char* function, int threads) const;
    void print_call_rates(std::ostream& out) const;
    void print_after_long_answer(std::ostream& out) const;
    void print_beside_slow_call(std::ostream& out) const;
    void print_client_cpu(std::ostream& out) const;

    std::map<std::string, counters> medians;
    std::map<std::string, counters> last_runs;
};

}  // namespace kvz::bench
