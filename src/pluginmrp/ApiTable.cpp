/*
 * Fills one map from the operation list on first use; each handler passes its argument to
 * forward() of the state object it is given.
 */
#include "pluginmrp/ApiTable.h"

#include <atomic>

#include "pluginmrp/Operations.h"
#include "pluginmrp/PluginMissionReplayImpl.h"

namespace kvz {
namespace {

std::atomic<bool> g_built{false};

}  // namespace

ApiTable::ApiTable() {
    for (const Operations::Operation& operation : Operations::kAll) {
        const char* name = operation.name;
        // Capturing the bare pointer is enough because the names in kAll are string literals.
        m_handlers.emplace(name, [name](PluginMissionReplayImpl& impl, std::string argument) {
            return impl.forward(name, argument);
        });
    }
    // Set last, so a constructor that throws leaves built() false.
    g_built.store(true);
}

const ApiTable& ApiTable::instance() {
    static const ApiTable table;
    return table;
}

bool ApiTable::built() {
    return g_built.load();
}

const ApiHandler* ApiTable::find(const std::string& name) const {
    auto it = m_handlers.find(name);
    return it == m_handlers.end() ? nullptr : &it->second;
}

}  // namespace kvz
