#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kvz/Export.h"

namespace kvz {

// MuKVZCommon: the name of the logger that plugins log through (Poco::Logger::get(logName())).
KVZ_EXPORT std::string logName();

// The stand-in's own, beyond what the platform's SDK offers plugins: whether the SMA micro service
// that the host hands the plugins is the simulator it embeds (the host says so before it starts
// them; false until then). Declared weak, so that a plugin loaded by a host whose SDK lacks them
// finds them null instead of failing to load. Any thread.
KVZ_EXPORT bool serviceIsEmbeddedSimulator() __attribute__((weak));
KVZ_EXPORT void setServiceIsEmbeddedSimulator(bool embedded) __attribute__((weak));

// The stand-in's own too: the answers the host's HTTP server has written, by status, which the
// plugin's metrics show. The host counts each answer it writes (its own refusals included);
// statuses outside 100-599 are not counted. httpAnswerCounts() gives every status counted at least
// once, in increasing order. Weak like the above; any thread, without a lock.
KVZ_EXPORT void countHttpAnswer(int status) __attribute__((weak));
KVZ_EXPORT std::vector<std::pair<int, std::uint64_t>> httpAnswerCounts() __attribute__((weak));

}  // namespace kvz

// MuKVZCommon: the compact JSON text {"code":<code>,"message":"<text>"}, text JSON-escaped: an
// ASCII text whatever the message holds (characters beyond ASCII as \u escapes, bytes that are
// not well-formed UTF-8 as the characters \xHH).
KVZ_EXPORT std::string makeJsonDefault(int code, std::string message);
