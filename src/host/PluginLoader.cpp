/*
 * Finds a plugin module, loads it and hands out the plugin objects its factory makes. The default
 * path is looked for from the program's folder outwards. The constructor opens the module and
 * resolves its five exports before it calls PluginLoad, since create() depends on the factory
 * registered by that call. The destructor goes the other way: PluginUnLoad while the code is still
 * mapped, then dlclose.
 */
#include "host/PluginLoader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "kvz/PluginBase.h"
#include "kvz/Plugins.h"

namespace kvz::host {

namespace {

// Set by the build: the module's file name, its installed folder relative to the installed
// program's folder, and its installed folder as an absolute path.
constexpr const char* kModuleFileName = MRP_MODULE_FILE_NAME;
constexpr const char* kModuleDirFromProgramDir = MRP_MODULE_DIR_FROM_BINDIR;
constexpr const char* kInstalledModuleDir = MRP_MODULE_INSTALL_DIR_FULL;

bool isFile(const std::string& path) {
    // The error_code overload turns a missing path or an unreadable folder into false instead of
    // an exception, so the search goes on to the next candidate.
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

}  // namespace

std::string PluginLoader::defaultPath() {
    std::array<char, 4096> buffer{};
    // readlink writes no terminating null, so the string is built from the returned length; on
    // failure (-1) it stays empty and the folder becomes ".".
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    std::string exe =
        length > 0 ? std::string(buffer.data(), static_cast<std::size_t>(length)) : "";
    const auto slash = exe.rfind('/');
    return defaultPathFor(slash == std::string::npos ? "." : exe.substr(0, slash));
}

std::string PluginLoader::defaultPathFor(const std::string& programDir) {
    // The program's folder comes from /proc/self/exe, free of symbolic links, so ".." in the
    // installed location can be resolved by text alone; the log then names a plain path.
    const std::string candidates[] = {
        programDir + "/" + kModuleFileName,
        std::filesystem::path(programDir + "/" + kModuleDirFromProgramDir + "/" + kModuleFileName)
            .lexically_normal()
            .string(),
    };
    for (const std::string& candidate : candidates) {
        if (isFile(candidate)) {
            return candidate;
        }
    }
    return std::string(kInstalledModuleDir) + "/" + kModuleFileName;
}

PluginLoader::PluginLoader(const std::string& path) {
    // RTLD_NOW makes an unresolved function in the module fail here rather than at its first call;
    // RTLD_LOCAL keeps its symbols from serving libraries loaded later.
    m_handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle == nullptr) {
        const char* reason = ::dlerror();
        throw std::runtime_error("cannot load plugin module: " +
                                 std::string(reason != nullptr ? reason : path));
    }
    // The destructor does not run when a constructor throws, so the handle has to be closed here.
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
    // Nothing checks the cast: the type given by the caller must match the export's real
    // signature.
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
