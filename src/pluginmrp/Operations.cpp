// The sixteen operations. Each passes its argument text unchanged to the RPC of its own name and
// returns the answer unchanged; the plugin never looks inside either.
#include "pluginmrp/PluginMissionReplay.h"
#include "pluginmrp/PluginMissionReplayImpl.h"

namespace kvz {

// The literal serves twice: forward invokes the RPC of that name, and recordCall looks up the
// counters under it. A name missing from Operations::names() would still be called, but recordCall
// would return without counting it.
std::string PluginMissionReplay::mrpSetRPFileDir(std::string json) {
    return m_impl->forward("mrpSetRPFileDir", json);
}

std::string PluginMissionReplay::mrpGetRPFileDir(std::string json) {
    return m_impl->forward("mrpGetRPFileDir", json);
}

// Operations::kAddRecord repeats this name for the host bus, so a rename has to change that
// constant and the kAll entry together with this literal.
std::string PluginMissionReplay::mrpAddRPRecord(std::string json) {
    return m_impl->forward("mrpAddRPRecord", json);
}

std::string PluginMissionReplay::mrpGetRPRecords(std::string json) {
    return m_impl->forward("mrpGetRPRecords", json);
}

std::string PluginMissionReplay::mrpOpenReplay(std::string json) {
    return m_impl->forward("mrpOpenReplay", json);
}

std::string PluginMissionReplay::mrpPauseReplay(std::string json) {
    return m_impl->forward("mrpPauseReplay", json);
}

// Without a client, forward throws RpcClientNullError; that and what the RPC call itself throws
// pass through here to the caller, after forward has recorded the outcome.
std::string PluginMissionReplay::mrpStopReplay(std::string json) {
    return m_impl->forward("mrpStopReplay", json);
}

std::string PluginMissionReplay::mrpGetPlanInfo(std::string json) {
    return m_impl->forward("mrpGetPlanInfo", json);
}

std::string PluginMissionReplay::mrpGetPlanList(std::string json) {
    return m_impl->forward("mrpGetPlanList", json);
}

// The two configuration operations stand tenth and eleventh in the operation table but have the
// last route places, 14 and 15.
std::string PluginMissionReplay::getConfig(std::string json) {
    return m_impl->forward("getConfig", json);
}

std::string PluginMissionReplay::setConfig(std::string json) {
    return m_impl->forward("setConfig", json);
}

std::string PluginMissionReplay::mrpGetRPFileSize(std::string json) {
    return m_impl->forward("mrpGetRPFileSize", json);
}

std::string PluginMissionReplay::mrpGetRPFilePos(std::string json) {
    return m_impl->forward("mrpGetRPFilePos", json);
}

std::string PluginMissionReplay::mrpSetRPFilePos(std::string json) {
    return m_impl->forward("mrpSetRPFilePos", json);
}

std::string PluginMissionReplay::mrpGetRPSpeed(std::string json) {
    return m_impl->forward("mrpGetRPSpeed", json);
}

// forward returns only once the call has ended, so json can be handed on by reference.
std::string PluginMissionReplay::mrpSetRPSpeed(std::string json) {
    return m_impl->forward("mrpSetRPSpeed", json);
}

}  // namespace kvz
