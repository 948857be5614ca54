#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <mutex>
#include <string>
#include <vector>

#include "kvz/Common.h"

namespace mrp::test {

// One recorded log line: priority, text, source file name and line number.
struct LogLine {
    Poco::Message::Priority priority;
    std::string text;
    std::string source;
    int line;

    bool operator==(const LogLine& other) const {
        return priority == other.priority && text == other.text && source == other.source &&
               line == other.line;
    }
    friend std::ostream& operator<<(std::ostream& os, const LogLine& l) {
        return os << "{" << l.priority << ", \"" << l.text << "\", " << l.source << ":" << l.line
                  << "}";
    }
};

// A Poco channel that records every message. Threads: any thread may log; lines() copies under
// the lock.
class RecordingChannel : public Poco::Channel {
  public:
    void log(const Poco::Message& message) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        const char* file = message.getSourceFile();
        m_lines.push_back(
            {message.getPriority(), message.getText(), file ? file : "", message.getSourceLine()});
    }
    std::vector<LogLine> lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<LogLine> m_lines;
};

// Routes the host logger (kvz::logName()) into a RecordingChannel for the scope of a test, at the
// given level, and restores the previous channel and level afterwards.
class ScopedLogCapture {
  public:
    explicit ScopedLogCapture(int level = Poco::Message::PRIO_TRACE)
        : m_logger(Poco::Logger::get(kvz::logName())),
          m_channel(new RecordingChannel),
          m_previousChannel(m_logger.getChannel()),
          m_previousLevel(m_logger.getLevel()) {
        m_logger.setChannel(m_channel);
        m_logger.setLevel(level);
    }
    ~ScopedLogCapture() {
        m_logger.setChannel(m_previousChannel);
        m_logger.setLevel(m_previousLevel);
    }
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    std::vector<LogLine> lines() const { return m_channel->lines(); }
    void clear() { m_channel->clear(); }

  private:
    Poco::Logger& m_logger;
    Poco::AutoPtr<RecordingChannel> m_channel;
    Poco::Channel::Ptr m_previousChannel;
    int m_previousLevel;
};

inline LogLine pluginError(const std::string& text, int line) {
    return {Poco::Message::PRIO_ERROR, text, "src/pluginmrp/PluginMissionReplay", line};
}

inline LogLine pluginWarning(const std::string& text, int line) {
    return {Poco::Message::PRIO_WARNING, text, "src/pluginmrp/PluginMissionReplay", line};
}

}  // namespace mrp::test
