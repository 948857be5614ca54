#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace kvz::test_support {

// Raw requests and the framing the host must give each: which requests it serves, in order, and
// whether it then refuses one (with 400, 431, ...) and closes the connection. Smuggling shapes,
// malformed heads and bodies, limits, and the valid forms that must keep working. Shared by the
// test of the host's parser against Beast's alone and by the test of the running server.
//
// Every request goes to /echo (the route answers with the request's body) or /folded (it
// answers with the value of the request's X-Folded field). Plain data.
struct RawRequestCase {
    const char* name;
    std::string bytes;
    // What the routes answer, request by request, for the requests that are served.
    std::vector<std::string> served;
    // 0 when every request is served; else the status of the refusal after the served ones.
    int refusal = 0;
    // The connection closes after the last answer (always so after a refusal).
    bool closes = false;
    // Not null when Beast's parser alone frames the refused request, and the host refuses it
    // by a rule of its own (named here): stricter, never framed differently.
    const char* hostRule = nullptr;
};

const std::vector<RawRequestCase>& rawRequestCases();

// Test parameters print as their names.
inline void PrintTo(const RawRequestCase& c, std::ostream* out) {
    *out << c.name;
}

}  // namespace kvz::test_support
