#pragma once

#include <cstddef>
#include <string>

namespace Poco::JSON {
class Object;
}

namespace kvz::host::MessageSummary {

// Names a message that failed, for the log line that says so: the members that tell a command
// apart ("api", then "msg_id" and "mission_id" where present), each cut to kMaxShownBytes, and the
// message's size, as in ` (api "mrpAddRPRecord", msg_id "7", 12582950 bytes)`. A message that is
// no JSON object, or has no "api", is named by nothing: the summary is empty.
//
// Stateless; any thread. Throws only std::bad_alloc.
inline constexpr std::size_t kMaxShownBytes = 64;

std::string of(const Poco::JSON::Object& message, std::size_t bytes);
// Parses the text first (nesting bounded); what does not parse gets the empty summary.
std::string ofText(const std::string& text);

}  // namespace kvz::host::MessageSummary
