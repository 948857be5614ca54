#pragma once

#include <sys/types.h>
#include <optional>
#include <string_view>

namespace kvz::host::JournalStream {

// The device and inode that the service manager names in JOURNAL_STREAM ("DEV:INODE", both
// decimal) when it connects a service's output to the journal.
struct StreamId {
    dev_t device = 0;
    ino_t inode = 0;
};

// "DEV:INODE" with two decimal numbers and nothing else; nothing for any other text.
std::optional<StreamId> parse(std::string_view text);

// Whether JOURNAL_STREAM is set and names the file that descriptor `fd` (standard error by
// default) is open on. A journal that reads standard error takes a "<N>" prefix on each line as
// the line's priority; when the variable is unset or names another file (standard error was
// redirected after the service manager set it, say), lines must stay as they are.
bool names(int fd = 2);

// The syslog priority for a Poco::Message priority: Fatal and Critical 2, Error 3, Warning 4,
// Notice 5, Information 6, Debug and Trace 7.
int syslogPriority(int pocoPriority);

}  // namespace kvz::host::JournalStream
