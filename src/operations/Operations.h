#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace kvz::Operations {

// One operation as it goes over the RPC link to the SMA micro service: its name, which is also the
// name of the RPC it is forwarded to, and the function id that a call frame carries for that name
// (the first four bytes of the MD5 digest of the name, read big-endian, as rpc_function_id in
// rpc/frame_codec.h computes it; a unit test holds every id here to it). Beside them, the place of
// the operation's HTTP route among the plugin's routes (the order in which the plugin installs
// them; a new operation takes the next place).
struct Operation {
    const char* name;
    std::uint32_t functionId;
    std::size_t route;
};

// The operations in their fixed order, the one list of them: the plugin's HTTP routes, MQTT
// commands, bus and metrics, and the simulator's frame dispatch all take them from here, and the
// simulator does not build without a handler for each. A new operation is one line at the end:
// its name, its function id (`printf %s NAME | md5sum | cut -c1-8`) and the next route place.
// clang-format off
inline constexpr Operation kAll[] = {
    // name               function id  route
    {"mrpSetRPFileDir",   0xF0528EC6,  0},
    {"mrpGetRPFileDir",   0xBEA74835,  1},
    {"mrpAddRPRecord",    0x65B497D5,  2},
    {"mrpGetRPRecords",   0xB8DA7871,  3},
    {"mrpOpenReplay",     0x16226012,  4},
    {"mrpPauseReplay",    0x0510C518,  5},
    {"mrpStopReplay",     0x980E08DF,  6},
    {"mrpGetPlanInfo",    0xC641A75C,  7},
    {"mrpGetPlanList",    0xE732CCAF,  8},
    {"getConfig",         0x4641384E, 14},
    {"setConfig",         0x4B5B598E, 15},
    {"mrpGetRPFileSize",  0x0C86D1BE,  9},
    {"mrpGetRPFilePos",   0xC06AF499, 10},
    {"mrpSetRPFilePos",   0x13AFE9A8, 11},
    {"mrpGetRPSpeed",     0x1089744D, 12},
    {"mrpSetRPSpeed",     0xE4C3CBFD, 13},
};
// clang-format on

inline constexpr std::size_t kCount = std::size(kAll);

// The place in kAll of the operation of exactly this name (bytes compared as they are:
// case-sensitive, no trimming), or kCount when there is none.
constexpr std::size_t indexOf(std::string_view name) {
    std::size_t index = 0;
    while (index < kCount && name != kAll[index].name) {
        ++index;
    }
    return index;
}

// The place in kAll of the operation whose call frames carry this function id, or kCount.
constexpr std::size_t indexOfId(std::uint32_t functionId) {
    std::size_t index = 0;
    while (index < kCount && functionId != kAll[index].functionId) {
        ++index;
    }
    return index;
}

// The operation of exactly this name, or null.
inline const Operation* find(std::string_view name) {
    const std::size_t index = indexOf(name);
    return index < kCount ? &kAll[index] : nullptr;
}

// The operation whose call frames carry this function id, or null.
inline const Operation* findById(std::uint32_t functionId) {
    const std::size_t index = indexOfId(functionId);
    return index < kCount ? &kAll[index] : nullptr;
}

// The one operation that the plugin's host bus serves.
inline constexpr const char* kAddRecord = "mrpAddRPRecord";
static_assert(indexOf(kAddRecord) < kCount, "the bus serves an operation of the list");

// The names in the order of the HTTP routes.
constexpr std::array<const char*, kCount> inRouteOrder() {
    std::array<const char*, kCount> names{};
    for (const Operation& operation : kAll) {
        if (operation.route < kCount) {
            names[operation.route] = operation.name;
        }
    }
    return names;
}

namespace detail {

constexpr bool routesArePermutation() {
    for (const char* name : inRouteOrder()) {
        if (name == nullptr) {
            return false;
        }
    }
    return true;
}

// No two operations share a name or a function id, so both lookups above are unambiguous.
constexpr bool namesAndIdsAreDistinct() {
    for (std::size_t i = 0; i < kCount; ++i) {
        if (indexOf(kAll[i].name) != i || indexOfId(kAll[i].functionId) != i) {
            return false;
        }
    }
    return true;
}

}  // namespace detail

static_assert(detail::routesArePermutation(), "every operation needs a route place of its own");
static_assert(detail::namesAndIdsAreDistinct(), "every operation needs a name and id of its own");

// The names in the order of the list.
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
