#pragma once

#include <string>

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

}  // namespace kvz

// MuKVZCommon: the compact JSON text {"code":<code>,"message":"<text>"}, text JSON-escaped: an
// ASCII text whatever the message holds (characters beyond ASCII as \u escapes, bytes that are
// not well-formed UTF-8 as the characters \xHH).
KVZ_EXPORT std::string makeJsonDefault(int code, std::string message);
