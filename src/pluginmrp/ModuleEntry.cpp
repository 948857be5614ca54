// The module's five exported entry points, found by the host by name.
#include "kvz/Export.h"
#include "kvz/Plugins.h"
#include "pluginmrp/PluginIdentity.h"
#include "pluginmrp/PluginMissionReplay.h"

namespace {

std::shared_ptr<kvz::PluginBase> makePlugin() {
    return kvz::PluginMissionReplay::createInstance();
}

}  // namespace

KVZ_EXTERN_C const char* PluginGuid() {
    return kvz::kPluginGuid;
}

KVZ_EXTERN_C const char* PluginName() {
    return kvz::kPluginName;
}

KVZ_EXTERN_C int PluginType() {
    return kvz::kPluginType;
}

KVZ_EXTERN_C void PluginLoad() {
    kvz::registerPlugin(kvz::PluginFactory(&makePlugin), kvz::kPluginGuid);
}

KVZ_EXTERN_C void PluginUnLoad() {
    kvz::unregisterPlugin(kvz::kPluginGuid);
}
