#pragma once

#include <Poco/Logger.h>

#include <string>

namespace kvz::host {

// Routes every Poco::Logger of the process (the plugin's logger included) to standard error
// through a console channel and the LogFormatter, one line per message, and sets the lowest
// priority that is logged. When the journal reads standard error (JOURNAL_STREAM names it),
// each line starts with its syslog priority ("<4>" for a warning) for the journal to take.
//
// Built once by the Host on the main thread before the plugin module is loaded; the loggers it
// hands out may be used from any thread. Throws nothing but std::bad_alloc.
class ConsoleLog {
  public:
    explicit ConsoleLog(int level);
    ConsoleLog(const ConsoleLog&) = delete;
    ConsoleLog& operator=(const ConsoleLog&) = delete;
    ~ConsoleLog() = default;

    // The host's own logger ("host/Host"), at the chosen level.
    Poco::Logger& host() const;

    // The logger of one part of the host, "host/<name>" ("host/Http", "host/Mqtt", "host/Bus"),
    // at the chosen level. Its name is the source that its lines show.
    Poco::Logger& part(const std::string& name) const;

    // The logger ("plugin/stdout") for the lines that the plugin module prints to standard
    // output, at the chosen level.
    Poco::Logger& pluginOutput() const;

    // The logger ("host/Listen") for the lines that say where the host listens. It admits
    // information whatever the chosen level, since scripts and tests read these lines to find the
    // bound ports.
    Poco::Logger& announce() const;
};

}  // namespace kvz::host
