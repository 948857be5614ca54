#pragma once

#include <Poco/Formatter.h>

#include <string>

namespace kvz::host {

// Formats one log message as a single line: "<Priority> <source>:<line> <text>" when the message
// carries a source file and a line, else "<Priority> <text>". Priority names are POCO's (Error,
// Warning, Information, Debug, ...). Line breaks inside the text are written as "\n" so that
// every message stays one line.
//
// Stateless; any logging thread may call format at once. Owned by the channel it is attached to
// (Poco::AutoPtr). Throws nothing but std::bad_alloc.
class LogFormatter : public Poco::Formatter {
  public:
    LogFormatter() = default;
    LogFormatter(const LogFormatter&) = delete;
    LogFormatter& operator=(const LogFormatter&) = delete;

    void format(const Poco::Message& msg, std::string& text) override;

    static const char* priorityName(int priority);
};

}  // namespace kvz::host
