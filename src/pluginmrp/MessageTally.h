#pragma once

#include <exception>

#include "pluginmrp/PluginMetrics.h"

namespace kvz {

// Counts what became of one MQTT command or bus message when its handling ends: what settle()
// said, failed when an exception leaves the handling, ignored otherwise. `Result` is
// MqttCommandResult or BusMessageResult (each has ignored and failed).
//
// Lives on the stack of the thread that handles the message; refers to the metrics it counts in
// (none: counts nothing), which must outlive it. Throws nothing.
template <typename Result>
class MessageTally {
  public:
    using Count = void (PluginMetrics::*)(Result) noexcept;

    MessageTally(PluginMetrics* metrics, Count count)
        : m_metrics(metrics), m_count(count), m_exceptions(std::uncaught_exceptions()) {}
    MessageTally(const MessageTally&) = delete;
    MessageTally& operator=(const MessageTally&) = delete;
    ~MessageTally() {
        if (m_metrics != nullptr) {
            const bool failing = std::uncaught_exceptions() > m_exceptions;
            (m_metrics->*m_count)(failing ? Result::failed : m_result);
        }
    }

    // The message came to this end (answered, forwarded), unless an exception still leaves.
    void settle(Result result) { m_result = result; }

  private:
    PluginMetrics* m_metrics;
    Count m_count;
    int m_exceptions;
    Result m_result = Result::ignored;
};

}  // namespace kvz
