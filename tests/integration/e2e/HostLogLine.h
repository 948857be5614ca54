#pragma once

#include <string>

namespace kvz::test_support {

// A pattern for a whole line that mukvz-host logs: its UTC time stamp with milliseconds
// ("2026-12-24T04:07:57.123Z"), a space, then `rest` ("Information host/Listen http listening").
inline std::string hostLine(const std::string& rest) {
    return R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z )" + rest;
}

}  // namespace kvz::test_support
