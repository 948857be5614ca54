#pragma once

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>

#include <cstddef>
#include <string>

namespace kvz::JsonText {

// The plugin's JSON text handling: parsing without key-order preservation and with a bounded
// nesting depth, and compact serialisation (no indentation, no line breaks).
//
// Threads: any thread; every call uses its own parser. Owns nothing. parseObject throws the
// parser's exceptions (Poco::JSON::JSONException for bad syntax or excess depth) and
// Poco::BadCastException when the top-level value is not an object.

// Input nested deeper than this is rejected by the parser, which recurses once per level;
// without the bound a long run of '[' would exhaust the calling thread's stack.
inline constexpr std::size_t kMaxDepth = 256;

Poco::JSON::Object::Ptr parseObject(const std::string& text);
std::string compact(const Poco::Dynamic::Var& value);

}  // namespace kvz::JsonText
