#include "pluginmrp/PluginMetrics.h"

#include <prometheus/text_serializer.h>

#include <sstream>
#include <utility>

#include "operations/Operations.h"
#include "rpc/link_times.h"

namespace kvz {
namespace {

// Bounds of the latency buckets in seconds, from 100 us up to the call timeout: a loopback answer
// takes tens of microseconds, and no answer is waited for longer than the timeout.
prometheus::Histogram::BucketBoundaries latencyBuckets() {
    const double timeout = std::chrono::duration<double>(rpc::call_timeout).count();
    const double ladder[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                             0.025,  0.05,    0.1,    0.25,  0.5,    1.0,   2.5};
    prometheus::Histogram::BucketBoundaries bounds;
    for (const double bound : ladder) {
        // The strict comparison keeps the timeout from appearing twice, since histogram bounds
        // must rise strictly. With a timeout of 1 s, the ladder gives 12 bounds up to 0.5, and the
        // timeout is added as the thirteenth.
        if (bound < timeout) {
            bounds.push_back(bound);
        }
    }
    bounds.push_back(timeout);
    return bounds;
}

const prometheus::Histogram::BucketBoundaries kLatencyBuckets = latencyBuckets();

}  // namespace

PluginMetrics::PluginMetrics(LinkCollector::Source link)
    : m_registry(std::make_shared<prometheus::Registry>()),
      m_linkCounters(std::make_shared<rpc::link_counters>()),
      m_link(std::move(link)) {
    addOperations();
    // The labels stand in the order of MessageResult, whose value is the index into the array:
    // handled is 0 and counts as "answered" here, but as "forwarded" for the bus.
    m_mqtt =
        addResults("mrp_mqtt_commands_total", "MQTT commands that reached the plugin, by result",
                   {"answered", "ignored", "failed"});
    m_bus = addResults("mrp_bus_messages_total", "Bus messages that reached the plugin, by result",
                       {"forwarded", "ignored", "failed"});
}

// Every operation with every outcome from the start, so that each series exists at 0.
void PluginMetrics::addOperations() {
    auto& calls = prometheus::BuildCounter()
                      .Name("mrp_calls_total")
                      .Help("Calls forwarded to the SMA micro service, by operation and outcome")
                      .Register(*m_registry);
    auto& latency = prometheus::BuildHistogram()
                        .Name("mrp_call_duration_seconds")
                        .Help(
                            "Time from a call to the service's answer (answered calls and "
                            "service errors), by operation")
                        .Register(*m_registry);
    for (const std::string& name : Operations::names()) {
        OperationMetrics& op = m_operations[name];
        for (std::size_t i = 0; i < rpc::call_outcome_labels.size(); ++i) {
            op.calls[i] =
                &calls.Add({{"operation", name}, {"outcome", rpc::call_outcome_labels[i]}});
        }
        op.latency = &latency.Add({{"operation", name}}, kLatencyBuckets);
    }
}

PluginMetrics::ResultCounters PluginMetrics::addResults(const std::string& name,
                                                        const std::string& help,
                                                        const std::array<const char*, 3>& labels) {
    auto& family = prometheus::BuildCounter().Name(name).Help(help).Register(*m_registry);
    ResultCounters counters{};
    for (std::size_t i = 0; i < labels.size(); ++i) {
        counters[i] = &family.Add({{"result", labels[i]}});
    }
    return counters;
}

void PluginMetrics::recordCall(const std::string& operation,
                               std::optional<rpc::call_failure> failure,
                               Clock::duration took) noexcept {
    const auto it = m_operations.find(operation);
    if (it == m_operations.end()) {
        return;
    }
    const rpc::call_failure_meaning* meaning = failure ? &rpc::meaning_of(*failure) : nullptr;
    it->second.calls[meaning ? meaning->outcome : 0]->Increment();
    if (!meaning || meaning->service_answered) {
        try {
            it->second.latency->Observe(std::chrono::duration<double>(took).count());
        } catch (...) {
            // Only its mutex can fail; one sample is lost.
        }
    }
}

void PluginMetrics::countMqttCommand(MqttCommandResult result) noexcept {
    m_mqtt[static_cast<std::size_t>(result)]->Increment();
}

void PluginMetrics::countBusMessage(BusMessageResult result) noexcept {
    m_bus[static_cast<std::size_t>(result)]->Increment();
}

std::string PluginMetrics::scrape() const {
    std::vector<prometheus::MetricFamily> families = m_link.Collect();
    for (std::vector<prometheus::MetricFamily> more :
         {m_registry->Collect(), m_process.Collect(), m_httpAnswers.Collect()}) {
        for (prometheus::MetricFamily& family : more) {
            families.push_back(std::move(family));
        }
    }
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families);
    return out.str();
}

}  // namespace kvz
