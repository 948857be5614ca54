// The plugin module's dynamic symbol table: it exports its five entry points and the plugin class,
// and nothing of what it links in (the RPC client, asio, msgpack, POCO, prometheus-cpp).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

namespace {

// What the module exports, by name (without parameter lists: overloads and the constructor and
// destructor variants count once).
const std::set<std::string> kExports = {
    "PluginGuid",
    "PluginLoad",
    "PluginName",
    "PluginType",
    "PluginUnLoad",
    "kvz::PluginMissionReplay::PluginMissionReplay",
    "kvz::PluginMissionReplay::createInstance",
    "kvz::PluginMissionReplay::installMqttApis",
    "kvz::PluginMissionReplay::installWebApis",
    "kvz::PluginMissionReplay::pushMessage",
    "kvz::PluginMissionReplay::start",
    "kvz::PluginMissionReplay::stop",
    "kvz::PluginMissionReplay::unsubscribeCommandTopics",
    "kvz::PluginMissionReplay::~PluginMissionReplay",
    "typeinfo for kvz::PluginMissionReplay",
    "typeinfo name for kvz::PluginMissionReplay",
    "vtable for kvz::PluginMissionReplay",
};

// The names of the defined dynamic symbols, demangled, as nm lists them.
std::set<std::string> definedSymbols(const std::string& module, bool& ran) {
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only -C '" + module + "' 2>/dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    ran = out != nullptr;
    if (!out) {
        return names;
    }
    char buffer[8192];
    while (std::fgets(buffer, sizeof(buffer), out) != nullptr) {
        std::string line(buffer);
        line.erase(line.find_last_not_of("\r\n") + 1);
        // "<address> <type> <name>"
        const std::size_t type = line.find(' ');
        if (type == std::string::npos || type + 3 > line.size()) {
            continue;
        }
        std::string name = line.substr(type + 3);
        const std::size_t params = name.find('(');
        names.insert(params == std::string::npos ? name : name.substr(0, params));
    }
    ran = ::pclose(out) == 0;
    return names;
}

// Catches a module that no longer loads once it links its metrics library, or that exports more
// (or less) than its entry points and the plugin class.
TEST(ModuleExports, OnlyTheEntryPointsAndThePluginClass) {
    void* handle = dlopen(MRP_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle) << dlerror();
    EXPECT_NE(nullptr, dlsym(handle, "PluginLoad"));
    dlclose(handle);
    if (std::system("command -v nm > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "nm is not installed (Debian package binutils)";
    }
    bool ran = false;
    const std::set<std::string> exported = definedSymbols(MRP_PLUGIN_PATH, ran);
    ASSERT_TRUE(ran);
    EXPECT_EQ(kExports, exported);
}

}  // namespace
