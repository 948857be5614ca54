#include "host/log/ConsoleLog.h"

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/FormattingChannel.h>
#include <Poco/Message.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "host/log/JournalStream.h"
#include "host/log/LogFormatter.h"
#include "kvz/Common.h"

namespace kvz::host {

ConsoleLog::ConsoleLog(int level) {
    Poco::AutoPtr<Poco::ConsoleChannel> console(new Poco::ConsoleChannel(std::cerr));
    Poco::AutoPtr<LogFormatter> formatter(new LogFormatter(JournalStream::names(STDERR_FILENO)));
    Poco::AutoPtr<Poco::FormattingChannel> channel(new Poco::FormattingChannel(formatter, console));
    // Loggers created later (the plugin's, through logName()) inherit the root's channel and
    // level; those that exist already are set through the empty name, which matches them all.
    Poco::Logger::root().setChannel(channel);
    Poco::Logger::root().setLevel(level);
    Poco::Logger::setChannel("", channel);
    Poco::Logger::setLevel("", level);
    Poco::Logger::get(kvz::logName());
    announce().setLevel(std::max(level, static_cast<int>(Poco::Message::PRIO_INFORMATION)));
}

Poco::Logger& ConsoleLog::host() const {
    return part("Host");
}

Poco::Logger& ConsoleLog::part(const std::string& name) const {
    return Poco::Logger::get("host/" + name);
}

Poco::Logger& ConsoleLog::pluginOutput() const {
    return Poco::Logger::get("plugin/stdout");
}

Poco::Logger& ConsoleLog::announce() const {
    return part("Listen");
}

}  // namespace kvz::host
