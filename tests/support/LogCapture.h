#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "kvz/Common.h"

namespace kvz::test_support {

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

// A Poco channel that records every message, so that a test can read the lines or wait for one.
// Given a logger name, it becomes that logger's only channel at debug level; logger() is then
// that logger. lines() gives each line as "<Priority> <text>", records() as a LogLine.
//
// Reference counted (Poco::AutoPtr); a logger holds a reference until detach() (or until it is
// given another channel). log() runs on whatever thread logs and allocates no more than the text
// of the line; everything else may be called from any thread.
class LogCapture : public Poco::Channel {
  public:
    LogCapture() = default;
    explicit LogCapture(const std::string& loggerName) : m_name(loggerName) {
        Poco::Logger& logger = Poco::Logger::get(m_name);
        logger.setChannel(Poco::AutoPtr<Poco::Channel>(this, true));
        logger.setLevel(Poco::Message::PRIO_DEBUG);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    Poco::Logger& logger() const { return Poco::Logger::get(m_name); }

    void log(const Poco::Message& msg) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(
            {msg.getPriority(), msg.getText(), msg.getSourceFile(), msg.getSourceLine()});
        m_changed.notify_all();
    }

    // The first line after the first `skip` lines that matches, within the timeout.
    std::optional<std::string> waitFor(const std::regex& pattern, std::chrono::milliseconds timeout,
                                       std::size_t skip = 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (std::size_t next = skip;;) {
            for (; next < m_records.size(); ++next) {
                std::string line = labelled(m_records[next]);
                if (std::regex_search(line, pattern)) {
                    return line;
                }
            }
            if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout &&
                next == m_records.size()) {
                return std::nullopt;
            }
        }
    }

    std::size_t count() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records.size();
    }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> result;
        for (const record& r : m_records) {
            result.push_back(labelled(r));
        }
        return result;
    }

    std::vector<LogLine> records() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<LogLine> result;
        for (const record& r : m_records) {
            result.push_back({r.priority, r.text, r.file ? r.file : "", r.line});
        }
        return result;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.clear();
    }

    // Takes the channel off its logger again (the logger holds a reference to it until then).
    void detach() {
        if (!m_name.empty()) {
            Poco::Logger::get(m_name).setChannel(nullptr);
        }
    }

  protected:
    ~LogCapture() override = default;

  private:
    // The source file name stays the pointer the message carries (a string literal).
    struct record {
        Poco::Message::Priority priority;
        std::string text;
        const char* file;
        int line;
    };

    static std::string labelled(const record& r) {
        static const char* const names[] = {"",       "Fatal",       "Critical", "Error", "Warning",
                                            "Notice", "Information", "Debug",    "Trace"};
        const int priority = r.priority;
        return std::string(priority >= 1 && priority <= 8 ? names[priority] : "?") + " " + r.text;
    }

    std::string m_name;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<record> m_records;
};

// Routes the host logger (kvz::logName()) into a LogCapture for the scope of a test, at the given
// level, and restores the previous channel and level afterwards.
class ScopedLogCapture {
  public:
    explicit ScopedLogCapture(int level = Poco::Message::PRIO_TRACE)
        : m_logger(Poco::Logger::get(kvz::logName())),
          m_channel(new LogCapture),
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

    std::vector<LogLine> lines() const { return m_channel->records(); }
    void clear() { m_channel->clear(); }

  private:
    Poco::Logger& m_logger;
    Poco::AutoPtr<LogCapture> m_channel;
    Poco::Channel::Ptr m_previousChannel;
    int m_previousLevel;
};

inline LogLine pluginError(const std::string& text, int line) {
    return {Poco::Message::PRIO_ERROR, text, "src/pluginmrp/PluginMissionReplay", line};
}

inline LogLine pluginWarning(const std::string& text, int line) {
    return {Poco::Message::PRIO_WARNING, text, "src/pluginmrp/PluginMissionReplay", line};
}

}  // namespace kvz::test_support
