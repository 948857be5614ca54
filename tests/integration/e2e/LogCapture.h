#pragma once

#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace kvz::e2e {

// A Poco channel that keeps every message as "<Priority> <text>", so a test can wait for one.
// logger() is a logger of the given name writing only to this channel.
//
// Reference counted (Poco::AutoPtr); the logger holds a reference until detach(). log() runs on
// whatever thread logs; waitFor on the test thread.
class LogCapture : public Poco::Channel {
  public:
    explicit LogCapture(const std::string& loggerName) : m_name(loggerName) {
        Poco::Logger& logger = Poco::Logger::get(m_name);
        logger.setChannel(Poco::AutoPtr<Poco::Channel>(this, true));
        logger.setLevel(Poco::Message::PRIO_DEBUG);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    Poco::Logger& logger() const { return Poco::Logger::get(m_name); }

    void log(const Poco::Message& msg) override {
        static const char* const names[] = {"",       "Fatal",       "Critical", "Error", "Warning",
                                            "Notice", "Information", "Debug",    "Trace"};
        const int priority = msg.getPriority();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(std::string(priority >= 1 && priority <= 8 ? names[priority] : "?") +
                          " " + msg.getText());
        m_changed.notify_all();
    }

    // The first line after the first `skip` lines that matches, within the timeout.
    std::optional<std::string> waitFor(const std::regex& pattern, std::chrono::milliseconds timeout,
                                       std::size_t skip = 0) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock<std::mutex> lock(m_mutex);
        for (std::size_t next = skip;;) {
            for (; next < m_lines.size(); ++next) {
                if (std::regex_search(m_lines[next], pattern)) {
                    return m_lines[next];
                }
            }
            if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout &&
                next == m_lines.size()) {
                return std::nullopt;
            }
        }
    }

    std::size_t count() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines.size();
    }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

    // Takes the channel off its logger again (the logger holds a reference to it until then).
    void detach() { Poco::Logger::get(m_name).setChannel(nullptr); }

  protected:
    ~LogCapture() override = default;

  private:
    std::string m_name;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

}  // namespace kvz::e2e
