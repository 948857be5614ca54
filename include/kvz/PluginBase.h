#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace kvz {

class WebApiBasic;
class MqttClient;

// The abstract plugin of the host's plugin API. The host holds every plugin object as a
// std::shared_ptr<PluginBase> and drives it only through the virtual operations below, in this
// slot order. Defined inline, so every module carries its own code.
//
// Threads: host threads call every operation, possibly several at once. m_mutex guards the server
// address and port; the shared pointers that start() stores are read and written atomically, so a
// front end reading them never races a repeated start().
class PluginBase {
  public:
    PluginBase() = default;
    PluginBase(const PluginBase&) = delete;
    PluginBase& operator=(const PluginBase&) = delete;

    // Slot 0.
    virtual ~PluginBase() = default;

    // Slot 1: an empty function clears the sender.
    virtual void setMessageSender(std::function<void(std::string)> sender) {
        m_messageSender = std::move(sender);
    }

    // Slot 2: stores route registry, MQTT client, server address and port. Null pointers are
    // stored as null; nothing is validated.
    virtual void start(std::shared_ptr<WebApiBasic> webApi, std::shared_ptr<MqttClient> mqttClient,
                       std::string serverAddress, unsigned short serverPort) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_serverAddress = std::move(serverAddress);
            m_serverPort = serverPort;
        }
        std::atomic_store(&m_webApi, std::move(webApi));
        std::atomic_store(&m_mqttClient, std::move(mqttClient));
    }

    // Slot 3.
    virtual void stop() = 0;

    // Slot 4: one host-bus message text.
    virtual void pushMessage(std::string message) = 0;

    // Slots 5 to 10.
    virtual int getPluginType() { return m_pluginType; }
    virtual std::string getAppDir() { return m_appDir; }
    virtual std::string getServerAddress() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_serverAddress;
    }
    virtual unsigned short getServerPort() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_serverPort;
    }
    virtual void setServerAddress(std::string address) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_serverAddress = std::move(address);
    }
    virtual void setServerPort(unsigned short port) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_serverPort = port;
    }

  protected:
    std::shared_ptr<WebApiBasic> webApi() const { return std::atomic_load(&m_webApi); }
    std::shared_ptr<MqttClient> mqttClient() const { return std::atomic_load(&m_mqttClient); }

    int m_pluginType = 0;
    std::string m_appDir;
    std::string m_serverAddress;
    unsigned short m_serverPort = 0;
    std::string m_guid;
    std::mutex m_mutex;
    std::function<void(std::string)> m_messageSender;
    std::shared_ptr<WebApiBasic> m_webApi;
    std::shared_ptr<MqttClient> m_mqttClient;
};

}  // namespace kvz
