#include "host/log/JournalStream.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

namespace kvz::host::JournalStream {
namespace {

// One decimal number, all of `text`.
template <typename Number>
std::optional<Number> decimal(std::string_view text) {
    unsigned long long value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end ||
        value != static_cast<unsigned long long>(static_cast<Number>(value))) {
        return std::nullopt;
    }
    return static_cast<Number>(value);
}

}  // namespace

std::optional<StreamId> parse(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto device = decimal<dev_t>(text.substr(0, colon));
    const auto inode = decimal<ino_t>(text.substr(colon + 1));
    if (!device || !inode) {
        return std::nullopt;
    }
    return StreamId{*device, *inode};
}

bool names(int fd) {
    const char* value = std::getenv("JOURNAL_STREAM");
    if (value == nullptr) {
        return false;
    }
    const auto id = parse(value);
    struct stat file {};
    if (!id || ::fstat(fd, &file) != 0) {
        return false;
    }
    return file.st_dev == id->device && file.st_ino == id->inode;
}

int syslogPriority(int pocoPriority) {
    // Indexed by Poco::Message::Priority (PRIO_FATAL = 1 ... PRIO_TRACE = 8).
    static constexpr int kSyslog[] = {2, 2, 2, 3, 4, 5, 6, 7, 7};
    if (pocoPriority < 1 || pocoPriority > 8) {
        return 7;
    }
    return kSyslog[pocoPriority];
}

}  // namespace kvz::host::JournalStream
