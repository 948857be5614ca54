#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>

namespace kvz {

class PluginMissionReplayImpl;

// Runs one operation on the plugin state it is given: argument text in, result text out.
using ApiHandler = std::function<std::string(PluginMissionReplayImpl&, std::string)>;

// The module-wide, read-only table of the sixteen operations (Operations.h), looked up by exact,
// case-sensitive name. Its handlers are bound to no plugin object: the MQTT front end calls them
// with the state of the plugin object whose subscription received the command.
//
// Threads: instance() builds the table once, on first use, with thread-safe initialisation (a
// construction that throws is retried by the next call); lookups run concurrently without a
// lock. Lives until the module is unloaded. Throws only std::bad_alloc, while building.
class ApiTable {
  public:
    ApiTable(const ApiTable&) = delete;
    ApiTable& operator=(const ApiTable&) = delete;

    static const ApiTable& instance();

    // The handler of the name, or null when the table has none.
    const ApiHandler* find(const std::string& name) const;
    std::size_t size() const { return m_handlers.size(); }

  private:
    friend struct ApiTableProbe;  // tests: whether the table has been built

    ApiTable();
    // Whether instance() has built the table in this module.
    static bool built();

    std::unordered_map<std::string, ApiHandler> m_handlers;
};

}  // namespace kvz
