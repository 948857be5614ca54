#pragma once

#include <memory>
#include <string>

namespace kvz {
class PluginBase;
}

namespace kvz::host {

// One plugin module, opened with dlopen and reached only through its five exported functions and
// the factory that PluginLoad registers. The constructor loads the module and calls PluginLoad;
// the destructor calls PluginUnLoad and closes the module, so every object the module made (the
// plugin, the route handlers and callbacks it registered) must be gone by then.
//
// Owned by the Host and used on its thread. The constructor throws std::runtime_error with the
// loader's reason when the module or one of its exports cannot be found; create() throws
// std::runtime_error when no factory is registered under the module's GUID.
class PluginLoader {
  public:
    explicit PluginLoader(const std::string& path);
    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;
    ~PluginLoader();

    std::shared_ptr<PluginBase> create() const;

    std::string guid() const { return m_guid(); }
    std::string name() const { return m_name(); }
    int type() const { return m_type(); }

    // The module that --plugin defaults to: the one beside the running executable (a build
    // tree), else the installed one (defaultPathFor).
    static std::string defaultPath();
    // The same choice for a program in `programDir`: the module in that folder if it is a
    // file there; else where the installation puts it relative to the program's folder (an
    // unpacked or relocated installation); else its absolute installed path, also when no such
    // file exists, so that the loader's error names where the module should be.
    static std::string defaultPathFor(const std::string& programDir);

  private:
    template <typename Function>
    Function symbol(const char* name) const;

    void* m_handle = nullptr;
    const char* (*m_guid)() = nullptr;
    const char* (*m_name)() = nullptr;
    int (*m_type)() = nullptr;
    void (*m_load)() = nullptr;
    void (*m_unload)() = nullptr;
};

}  // namespace kvz::host
