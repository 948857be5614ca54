#pragma once

#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "pluginmrp/HttpAnswerCollector.h"
#include "pluginmrp/LinkCollector.h"
#include "pluginmrp/ProcessCollector.h"
#include "rpc/call_failure.h"
#include "rpc/link_stats.h"

namespace kvz {

// What became of one MQTT command in the plugin, in the order of its metric's labels.
enum class MqttCommandResult {
    answered,  // carried out, and its reply published
    ignored,   // not a request
    failed,    // an exception left the callback
};

// What became of one bus message in the plugin, in the order of its metric's labels.
enum class BusMessageResult {
    forwarded,  // mrpAddRPRecord forwarded to the service
    ignored,    // an envelope error, answered or not, or no such api
    failed,     // an exception left pushMessage
};

// The plugin's metrics, one set per plugin object, kept across its restarts: calls by operation
// and outcome and the service's latency by operation (prometheus counters and histograms, updated
// by the calling threads), MQTT commands and bus messages by result, and the link's metrics made
// at scrape time from the current RPC client (see LinkCollector). The link counts live in
// rpc::link_counters that every client of the plugin adds to, so they run on across restarts too;
// the link's gauges follow the current client. The host's HTTP answers by status come from the
// host (see HttpAnswerCollector).
//
// Threads: every function may run on any thread at once; recording takes no lock of its own (the
// counters are atomic, a histogram holds its mutex for a moment). Owned by the plugin's state.
// Throws: the constructor std::bad_alloc; scrape what the link source throws and std::bad_alloc;
// recording nothing.
class PluginMetrics {
  public:
    using Clock = std::chrono::steady_clock;

    // The content type of scrape()'s text.
    static constexpr const char* kContentType = "text/plain; version=0.0.4";

    explicit PluginMetrics(LinkCollector::Source link);
    PluginMetrics(const PluginMetrics&) = delete;
    PluginMetrics& operator=(const PluginMetrics&) = delete;

    // A call of the operation that was answered (no failure) or failed so, after `took`, counted
    // under the outcome that rpc::meaning_of gives its failure. A name that is not one of the
    // operations is not counted.
    void recordCall(const std::string& operation, std::optional<rpc::call_failure> failure,
                    Clock::duration took) noexcept;
    void countMqttCommand(MqttCommandResult result) noexcept;
    void countBusMessage(BusMessageResult result) noexcept;

    // The counts that the plugin's RPC clients add to.
    const std::shared_ptr<rpc::link_counters>& linkCounters() const { return m_linkCounters; }

    // Every metric in the Prometheus text exposition format (version 0.0.4).
    std::string scrape() const;

    // When the metrics were made, with the plugin's state.
    Clock::time_point createdAt() const { return m_created; }

  private:
    struct OperationMetrics {
        std::array<prometheus::Counter*, rpc::call_outcome_labels.size()> calls{};
        prometheus::Histogram* latency = nullptr;
    };
    using ResultCounters = std::array<prometheus::Counter*, 3>;

    void addOperations();
    ResultCounters addResults(const std::string& name, const std::string& help,
                              const std::array<const char*, 3>& labels);

    std::shared_ptr<prometheus::Registry> m_registry;
    std::unordered_map<std::string, OperationMetrics> m_operations;  // read-only once built
    ResultCounters m_mqtt{};
    ResultCounters m_bus{};
    std::shared_ptr<rpc::link_counters> m_linkCounters;
    LinkCollector m_link;
    ProcessCollector m_process;
    HttpAnswerCollector m_httpAnswers;
    const Clock::time_point m_created = Clock::now();
};

}  // namespace kvz
