#pragma once

#include "pluginmrp/ApiTable.h"

namespace kvz {

// Test access to the operation table: whether it has been built in this process.
struct ApiTableProbe {
    static bool isBuilt() { return ApiTable::built(); }
};

}  // namespace kvz
