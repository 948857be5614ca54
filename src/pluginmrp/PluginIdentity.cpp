/*
 * Holds the plugin's GUID and name texts, which the exported pointers refer to.
 */
#include "pluginmrp/PluginIdentity.h"

namespace kvz {
namespace {
constexpr char kGuidText[] = "{DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30}";
constexpr char kNameText[] = "MuMissionSReplay";
}  // namespace

const char* const kPluginGuid = kGuidText;
const char* const kPluginName = kNameText;

std::string pluginGuidWithoutBraces() {
    // Offset 1 skips the opening brace, and 36 of the 38 characters leave out the closing one.
    return std::string(kPluginGuid + 1, 36);
}

}  // namespace kvz
