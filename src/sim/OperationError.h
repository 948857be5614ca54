#pragma once

#include <stdexcept>
#include <string>

namespace kvz::sim {

// Result codes of the simulator's answers. 0 is success; every failure has its own code so a
// caller can tell a bad argument from a replay in the wrong state.
enum class ErrorCode : int {
    ok = 0,
    invalidArgument = 1,   // the argument text is not JSON, or not a JSON object
    missingField = 2,      // a required member is absent or has the wrong JSON type
    outOfRange = 3,        // a value lies outside its allowed range
    notFound = 4,          // an unknown plan or record
    alreadyExists = 5,     // a record id that is taken
    wrongState = 6,        // the replay is not in a state that allows the operation
    unknownOperation = 7,  // a name or function id that is none of the operations
    malformedRequest = 8,  // a request frame whose type or body cannot be served
    internalError = 9,     // anything unexpected; the service goes on
};

// A failed operation: its result code and the message sent back to the caller.
// Thrown by the replay logic on any thread that runs it; caught by ReplayService::call.
class OperationError : public std::runtime_error {
  public:
    OperationError(ErrorCode code, const std::string& message)
        : std::runtime_error(message), m_code(code) {}

    ErrorCode code() const { return m_code; }

  private:
    ErrorCode m_code;
};

}  // namespace kvz::sim
