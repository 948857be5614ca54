#pragma once

#include <string>

namespace kvz {

// The plugin's identity. The GUID text exists once in the module; every use refers to it.
extern const char* const kPluginGuid;  // "{...}", 38 characters
extern const char* const kPluginName;
constexpr int kPluginType = 5;

// The GUID without its braces: the 36 characters after the opening brace.
std::string pluginGuidWithoutBraces();

}  // namespace kvz
