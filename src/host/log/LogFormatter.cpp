#include "host/log/LogFormatter.h"

#include <Poco/DateTimeFormatter.h>
#include <Poco/Message.h>

#include <array>

#include "host/log/JournalStream.h"

namespace kvz::host {

const char* LogFormatter::priorityName(int priority) {
    // Indexed by Poco::Message::Priority (PRIO_FATAL = 1 ... PRIO_TRACE = 8).
    static const std::array<const char*, 9> names{
        "", "Fatal", "Critical", "Error", "Warning", "Notice", "Information", "Debug", "Trace"};
    if (priority < 1 || priority >= static_cast<int>(names.size())) {
        return "Unknown";
    }
    return names[static_cast<std::size_t>(priority)];
}

std::string LogFormatter::timeStamp(const Poco::Timestamp& time) {
    // Poco::Timestamp is UTC; %i is the milliseconds.
    return Poco::DateTimeFormatter::format(time, "%Y-%m-%dT%H:%M:%S.%iZ");
}

void LogFormatter::format(const Poco::Message& msg, std::string& text) {
    text.clear();
    if (m_priorityPrefix) {
        text += '<';
        text += static_cast<char>('0' + JournalStream::syslogPriority(msg.getPriority()));
        text += '>';
    }
    text += timeStamp(msg.getTime());
    text += ' ';
    text += priorityName(msg.getPriority());
    text += ' ';
    const char* source = msg.getSourceFile();
    if (source != nullptr && *source != '\0' && msg.getSourceLine() > 0) {
        text += source;
        text += ':';
        text += std::to_string(msg.getSourceLine());
        text += ' ';
    } else if (!msg.getSource().empty()) {
        // Host lines carry no file and line; the logger's name ("host/Http") says where they
        // come from.
        text += msg.getSource();
        text += ' ';
    }
    for (const char c : msg.getText()) {
        if (c == '\n') {
            text += "\\n";
        } else if (c == '\r') {
            continue;
        } else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
            // No control character reaches the terminal or the journal that reads the log.
            static constexpr char kHex[] = "0123456789abcdef";
            text += "\\x";
            text += kHex[static_cast<unsigned char>(c) >> 4];
            text += kHex[static_cast<unsigned char>(c) & 0xf];
        } else {
            text += c;
        }
    }
}

}  // namespace kvz::host
