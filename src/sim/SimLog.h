#pragma once

#include <exception>

namespace kvz::sim {

// The simulator's log: the Poco logger "sma-sim", at error priority, each line starting with
// "sma-sim: ". Embedded in mukvz-host, the host's channel writes these lines with its own; the
// sma-sim program sends them to standard error.
//
// Any thread may log. Logging never throws, since it is called from the catch blocks that keep
// the I/O threads going: a line that cannot be written (for lack of memory) is dropped.
namespace SimLog {

inline constexpr const char* loggerName = "sma-sim";

// "sma-sim: <what>: <e.what()>"
void error(const char* what, const std::exception& e) noexcept;
// "sma-sim: <what>"
void error(const char* what) noexcept;

// Sends the lines to standard error, one per line; for the sma-sim program.
void toStandardError();

}  // namespace SimLog

}  // namespace kvz::sim
