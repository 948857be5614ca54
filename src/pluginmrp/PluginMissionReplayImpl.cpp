#include "pluginmrp/PluginMissionReplayImpl.h"

#include <utility>

#include "kvz/MqttClient.h"
#include "pluginmrp/RpcClientNullError.h"
#include "rpc/rpc_client.h"

namespace kvz {

PluginMissionReplayImpl::~PluginMissionReplayImpl() = default;

std::shared_ptr<rpc::rpc_client> PluginMissionReplayImpl::client() const {
    return std::atomic_load(&m_rpcClient);
}

std::shared_ptr<rpc::rpc_client> PluginMissionReplayImpl::exchangeClient(
    std::shared_ptr<rpc::rpc_client> next) {
    return std::atomic_exchange(&m_rpcClient, std::move(next));
}

void PluginMissionReplayImpl::retire(const std::shared_ptr<rpc::rpc_client>& client) {
    if (client) {
        client->shutdown();
    }
}

std::uint64_t PluginMissionReplayImpl::beginStart() {
    std::shared_ptr<rpc::rpc_client> calledOff;
    std::uint64_t ticket = 0;
    {
        std::lock_guard<std::mutex> lock(m_lifecycle);
        ticket = ++m_ticket;
        calledOff = std::move(m_connecting);
    }
    retire(calledOff);
    return ticket;
}

void PluginMissionReplayImpl::trackStart(std::uint64_t ticket,
                                         const std::shared_ptr<rpc::rpc_client>& client) {
    {
        std::lock_guard<std::mutex> lock(m_lifecycle);
        if (ticket == m_ticket) {
            m_connecting = client;
            return;
        }
    }
    retire(client);
}

bool PluginMissionReplayImpl::endStart(std::uint64_t ticket,
                                       const std::shared_ptr<rpc::rpc_client>& client) {
    if (m_connecting == client) {
        m_connecting.reset();
    }
    return ticket == m_ticket;
}

std::string PluginMissionReplayImpl::forward(const std::string& name,
                                             const std::string& argument) const {
    const std::shared_ptr<rpc::rpc_client> rpcClient = client();
    if (!rpcClient) {
        throw RpcClientNullError();
    }
    return rpcClient->invoke<5000, std::string>(name, argument);
}

std::shared_ptr<MqttClient> PluginMissionReplayImpl::replyClient() const {
    return std::atomic_load(&m_replyClient);
}

void PluginMissionReplayImpl::setReplyClient(std::shared_ptr<MqttClient> client) {
    std::atomic_store(&m_replyClient, std::move(client));
}

}  // namespace kvz
