#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kvz/Export.h"

namespace kvz {

class PluginBase;

using PluginFactory = std::function<std::shared_ptr<PluginBase>()>;

// MuKVZPlugins: the host's plugin registry. A module registers a factory under its GUID when it
// is loaded and unregisters it when it is unloaded. Thread-safe; any thread may call.

// Keeps the factory under the GUID; a second registration of the same GUID replaces the first.
KVZ_EXPORT void registerPlugin(PluginFactory factory, const char* guid);

// Ends the registration of the GUID; an unknown GUID is ignored.
KVZ_EXPORT void unregisterPlugin(const char* guid);

// Host side: calls the factory registered under the GUID. Returns null when none is registered.
// Exceptions of the factory propagate.
KVZ_EXPORT std::shared_ptr<PluginBase> createPlugin(const std::string& guid);

// Host side: the GUIDs registered now.
KVZ_EXPORT std::vector<std::string> registeredPlugins();

}  // namespace kvz
