#pragma once

#include <Poco/Formatter.h>
#include <Poco/Timestamp.h>

#include <string>

namespace kvz::host {

// Formats one log message as a single line: "<time> <Priority> <source>:<line> <text>" when the
// message carries a source file and a line, else "<time> <Priority> <logger> <text>" (the logger's
// name, "host/Http" for example; left out when empty). <time> is UTC with milliseconds,
// "2026-12-24T04:07:57.123Z". Priority names are POCO's (Error,
// Warning, Information, Debug, ...). Line breaks inside the text are written as "\n" so that
// every message stays one line, carriage returns are dropped, and other control characters
// (the start of a terminal escape sequence among them) are written as "\xHH". With
// `priorityPrefix` (standard error read by the journal) each line starts with the syslog priority
// of its level in angle brackets, "<6>" for Information (JournalStream::syslogPriority), which the
// journal takes as the line's priority and strips.
//
// Stateless; any logging thread may call format at once. Owned by the channel it is attached to
// (Poco::AutoPtr). Throws nothing but std::bad_alloc.
class LogFormatter : public Poco::Formatter {
  public:
    explicit LogFormatter(bool priorityPrefix = false) : m_priorityPrefix(priorityPrefix) {}
    LogFormatter(const LogFormatter&) = delete;
    LogFormatter& operator=(const LogFormatter&) = delete;

    void format(const Poco::Message& msg, std::string& text) override;

    static const char* priorityName(int priority);
    static std::string timeStamp(const Poco::Timestamp& time);

  private:
    const bool m_priorityPrefix;
};

}  // namespace kvz::host
