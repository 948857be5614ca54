/*
 * Keeps one process-wide table from guid to plugin factory, guarded by its own mutex, and creates
 * plugins from it on request.
 */
#include "kvz/Plugins.h"

#include <map>
#include <mutex>

namespace kvz {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, PluginFactory> factories;
};

Registry& registry() {
    // Built on first use, so a registerPlugin call from a static initializer in another source
    // file finds it ready whatever the initialization order.
    static Registry instance;
    return instance;
}

}  // namespace

void registerPlugin(PluginFactory factory, const char* guid) {
    if (guid == nullptr) {
        return;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A guid registered again gets the new factory in place of the old one.
    r.factories[guid] = std::move(factory);
}

void unregisterPlugin(const char* guid) {
    if (guid == nullptr) {
        return;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.factories.erase(guid);
}

std::shared_ptr<PluginBase> createPlugin(const std::string& guid) {
    PluginFactory factory;
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto it = r.factories.find(guid);
        if (it == r.factories.end() || !it->second) {
            return nullptr;
        }
        // Copied so that the factory runs without the mutex; one that itself registers or creates
        // a plugin would otherwise deadlock.
        factory = it->second;
    }
    return factory();
}

std::vector<std::string> registeredPlugins() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<std::string> guids;
    for (const auto& entry : r.factories) {
        guids.push_back(entry.first);
    }
    return guids;
}

}  // namespace kvz
