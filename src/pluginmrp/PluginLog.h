#pragma once

#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <string>
#include <utility>

#include "kvz/Common.h"

namespace kvz::PluginLog {

// The plugin's log lines: the host's logger, the plugin's source name and a fixed line number per
// message (LogLines.h). A text is formatted only when the logger admits its priority.
//
// Threads: any thread; Poco::Logger is thread-safe. Owns nothing. Throws what Poco::Logger::get
// and Poco::format throw (allocation only, for the fixed formats used here).
inline constexpr const char* kSource = "src/pluginmrp/PluginMissionReplay";

namespace detail {

inline std::string text(const std::string& format) {
    return format;
}

template <typename... Args>
std::string text(const std::string& format, Args&&... args) {
    return Poco::format(format, std::forward<Args>(args)...);
}

}  // namespace detail

template <typename... Args>
void error(int line, const std::string& format, Args&&... args) {
    Poco::Logger& logger = Poco::Logger::get(logName());
    if (logger.error()) {
        logger.error(detail::text(format, std::forward<Args>(args)...), kSource, line);
    }
}

template <typename... Args>
void warning(int line, const std::string& format, Args&&... args) {
    Poco::Logger& logger = Poco::Logger::get(logName());
    if (logger.warning()) {
        logger.warning(detail::text(format, std::forward<Args>(args)...), kSource, line);
    }
}

template <typename... Args>
void information(int line, const std::string& format, Args&&... args) {
    Poco::Logger& logger = Poco::Logger::get(logName());
    if (logger.information()) {
        logger.information(detail::text(format, std::forward<Args>(args)...), kSource, line);
    }
}

// A text already formatted, at the given Poco::Message priority.
inline void write(int priority, int line, const std::string& text) {
    Poco::Logger& logger = Poco::Logger::get(logName());
    if (logger.is(priority)) {
        logger.log(Poco::Message(logger.name(), text,
                                 static_cast<Poco::Message::Priority>(priority), kSource, line));
    }
}

}  // namespace kvz::PluginLog
