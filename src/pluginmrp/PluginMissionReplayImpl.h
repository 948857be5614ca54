#pragma once

#include <memory>

namespace kvz {

namespace rpc {
class rpc_client;
}

// The plugin's private state: the slot of its one RPC client. The slot is read and replaced
// atomically (std::atomic_load / std::atomic_store), so an operation that took a reference keeps
// its client alive while start or stop replace it.
class PluginMissionReplayImpl {
public:
    std::shared_ptr<rpc::rpc_client> m_rpcClient;
};

}  // namespace kvz
