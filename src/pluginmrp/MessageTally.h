#pragma once

#include <exception>

#include "pluginmrp/PluginMetrics.h"

namespace kvz {

// Counts what became of one MQTT command or bus message when its handling ends: handled once
// handled() was called, failed when an exception leaves the handling, ignored otherwise.
//
// Lives on the stack of the thread that handles the message; refers to the metrics it counts in
// (none: counts nothing), which must outlive it. Throws nothing.
class MessageTally {
  public:
    using Count = void (PluginMetrics::*)(MessageResult) noexcept;

    MessageTally(PluginMetrics* metrics, Count count)
        : m_metrics(metrics), m_count(count), m_exceptions(std::uncaught_exceptions()) {}
    MessageTally(const MessageTally&) = delete;
    MessageTally& operator=(const MessageTally&) = delete;
    ~MessageTally() {
        if (m_metrics != nullptr) {
            const bool failing = std::uncaught_exceptions() > m_exceptions;
            (m_metrics->*m_count)(failing ? MessageResult::failed : m_result);
        }
    }

    void handled() { m_result = MessageResult::handled; }

  private:
    PluginMetrics* m_metrics;
    Count m_count;
    int m_exceptions;
    MessageResult m_result = MessageResult::ignored;
};

}  // namespace kvz
