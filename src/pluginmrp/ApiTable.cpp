#include "pluginmrp/ApiTable.h"

#include <atomic>
#include <iterator>

#include "pluginmrp/PluginMissionReplayImpl.h"

namespace kvz {
namespace {

// The sixteen operations, each forwarded to the RPC of its own name.
constexpr const char* kOperations[] = {
    "mrpSetRPFileDir", "mrpGetRPFileDir", "mrpAddRPRecord", "mrpGetRPRecords",
    "mrpOpenReplay",   "mrpPauseReplay",  "mrpStopReplay",  "mrpGetPlanInfo",
    "mrpGetPlanList",  "getConfig",       "setConfig",      "mrpGetRPFileSize",
    "mrpGetRPFilePos", "mrpSetRPFilePos", "mrpGetRPSpeed",  "mrpSetRPSpeed",
};

std::atomic<bool> g_built{false};

}  // namespace

ApiTable::ApiTable() {
    for (const char* name : kOperations) {
        m_handlers.emplace(name, [name](PluginMissionReplayImpl& impl, std::string argument) {
            return impl.forward(name, argument);
        });
    }
    g_built.store(true);
}

const ApiTable& ApiTable::instance() {
    static const ApiTable table;
    return table;
}

const std::vector<std::string>& ApiTable::operationNames() {
    static const std::vector<std::string> names(std::begin(kOperations), std::end(kOperations));
    return names;
}

bool ApiTable::isBuilt() {
    return g_built.load();
}

const ApiHandler* ApiTable::find(const std::string& name) const {
    auto it = m_handlers.find(name);
    return it == m_handlers.end() ? nullptr : &it->second;
}

}  // namespace kvz
