#pragma once

#include <cstddef>
#include <cstdint>

namespace kvz::test_support {

// Whether body[0, size) is exactly one MessagePack array of one string, nothing after it: the
// body of a call with one string argument, which the test peers answer by echoing it. A string
// is a str or a bin, of any of their widths, since the link's codec reads either as text.
// A pure function; any thread.
bool one_string_array(const std::uint8_t* body, std::size_t size);

}  // namespace kvz::test_support
