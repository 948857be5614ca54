#pragma once

#include <string>

#include "kvz/Export.h"

namespace kvz {

// MuKVZCommon: the name of the logger that plugins log through (Poco::Logger::get(logName())).
KVZ_EXPORT std::string logName();

}  // namespace kvz

// MuKVZCommon: the compact JSON text {"code":<code>,"message":"<text>"}, text JSON-escaped: an
// ASCII text whatever the message holds (characters beyond ASCII as \u escapes, bytes that are
// not well-formed UTF-8 as the characters \xHH).
KVZ_EXPORT std::string makeJsonDefault(int code, std::string message);
