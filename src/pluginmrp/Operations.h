#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace kvz::Operations {

// One of the sixteen operations: its name, which is also the name of the RPC it is forwarded to,
// and the place of its HTTP route among the sixteen (the routes list the two configuration
// operations last).
struct Operation {
    const char* name;
    std::size_t route;
};

inline constexpr std::size_t kCount = 16;

// The sixteen operations in the order of the operation table. The HTTP routes, the MQTT command
// table, the bus and the metrics all take their names from here.
inline constexpr std::array<Operation, kCount> kAll = {{
    {"mrpSetRPFileDir", 0},
    {"mrpGetRPFileDir", 1},
    {"mrpAddRPRecord", 2},
    {"mrpGetRPRecords", 3},
    {"mrpOpenReplay", 4},
    {"mrpPauseReplay", 5},
    {"mrpStopReplay", 6},
    {"mrpGetPlanInfo", 7},
    {"mrpGetPlanList", 8},
    {"getConfig", 14},
    {"setConfig", 15},
    {"mrpGetRPFileSize", 9},
    {"mrpGetRPFilePos", 10},
    {"mrpSetRPFilePos", 11},
    {"mrpGetRPSpeed", 12},
    {"mrpSetRPSpeed", 13},
}};

// The one operation that the host bus serves.
inline constexpr const char* kAddRecord = "mrpAddRPRecord";

// The names in the order of the HTTP routes.
constexpr std::array<const char*, kCount> inRouteOrder() {
    std::array<const char*, kCount> names{};
    for (const Operation& operation : kAll) {
        names[operation.route] = operation.name;
    }
    return names;
}

constexpr bool routesArePermutation() {
    const std::array<const char*, kCount> names = inRouteOrder();
    for (const char* name : names) {
        if (name == nullptr) {
            return false;
        }
    }
    return true;
}
static_assert(routesArePermutation(), "every operation needs a route place of its own");

// The names in the order of the operation table.
inline const std::vector<std::string>& names() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> list;
        for (const Operation& operation : kAll) {
            list.emplace_back(operation.name);
        }
        return list;
    }();
    return all;
}

}  // namespace kvz::Operations
