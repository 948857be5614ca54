#include "host/PluginLoader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

#include "kvz/PluginBase.h"
#include "kvz/Plugins.h"

namespace kvz::host {

std::string PluginLoader::defaultPath() {
    std::array<char, 4096> buffer{};
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    std::string exe =
        length > 0 ? std::string(buffer.data(), static_cast<std::size_t>(length)) : "";
    const auto slash = exe.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash);
    return dir + "/libpluginmrp.so";
}

PluginLoader::PluginLoader(const std::string& path) {
    m_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) {
        const char* reason = ::dlerror();
        throw std::runtime_error("cannot load plugin module: " +
                                 std::string(reason != nullptr ? reason : path));
    }
    try {
        m_guid = symbol<const char* (*)()>("PluginGuid");
        m_name = symbol<const char* (*)()>("PluginName");
        m_type = symbol<int (*)()>("PluginType");
        m_load = symbol<void (*)()>("PluginLoad");
        m_unload = symbol<void (*)()>("PluginUnLoad");
    } catch (...) {
        ::dlclose(m_handle);
        throw;
    }
    m_load();
}

PluginLoader::~PluginLoader() {
    m_unload();
    ::dlclose(m_handle);
}

template <typename Function>
Function PluginLoader::symbol(const char* name) const {
    void* address = ::dlsym(m_handle, name);
    if (address == nullptr) {
        throw std::runtime_error(std::string("plugin module has no export ") + name);
    }
    return reinterpret_cast<Function>(address);
}

std::shared_ptr<PluginBase> PluginLoader::create() const {
    std::shared_ptr<PluginBase> plugin = createPlugin(m_guid());
    if (!plugin) {
        throw std::runtime_error(std::string("no plugin factory registered under ") + m_guid());
    }
    return plugin;
}

}  // namespace kvz::host
