#include "e2e/MqttVersionGate.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <vector>

namespace kvz::test_support {
namespace {

// Reads exactly `n` bytes; false when the peer closed or failed first.
bool readExactly(Poco::Net::StreamSocket& socket, std::vector<unsigned char>& into, std::size_t n) {
    const std::size_t start = into.size();
    into.resize(start + n);
    std::size_t got = 0;
    while (got < n) {
        int r = 0;
        try {
            r = socket.receiveBytes(into.data() + start + got, static_cast<int>(n - got));
        } catch (const Poco::Exception&) {
            return false;
        }
        if (r <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Reads a whole CONNECT packet: its fixed header, the remaining length and the rest. The
// protocol level is the byte after the protocol name ("MQTT", a two-byte length before it).
bool readConnect(Poco::Net::StreamSocket& socket, std::vector<unsigned char>& packet, int& level) {
    if (!readExactly(socket, packet, 1)) {
        return false;
    }
    std::size_t remaining = 0;
    for (int shift = 0; shift < 28; shift += 7) {
        if (!readExactly(socket, packet, 1)) {
            return false;
        }
        remaining |= static_cast<std::size_t>(packet.back() & 0x7f) << shift;
        if ((packet.back() & 0x80) == 0) {
            break;
        }
    }
    const std::size_t body = packet.size();
    if (remaining < 7 || !readExactly(socket, packet, remaining)) {
        return false;
    }
    level = packet[body + 6];
    return true;
}

}  // namespace

MqttVersionGate::MqttVersionGate(unsigned short brokerPort)
    : m_brokerPort(brokerPort), m_listener(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    m_acceptor = std::thread([this] { accept(); });
}

MqttVersionGate::~MqttVersionGate() {
    m_stopping = true;
    m_acceptor.join();
    m_listener.close();
    std::list<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& socket : m_sockets) {
            try {
                socket.shutdown();
            } catch (const Poco::Exception&) {
            }
        }
        threads.swap(m_threads);
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

std::string MqttVersionGate::uri() const {
    return "tcp://127.0.0.1:" + std::to_string(m_listener.address().port());
}

void MqttVersionGate::accept() {
    // Closing a socket does not end an accept() that waits on it: the thread looks every 50 ms.
    while (!m_stopping) {
        try {
            if (!m_listener.poll(Poco::Timespan(50 * 1000), Poco::Net::Socket::SELECT_READ)) {
                continue;
            }
            Poco::Net::StreamSocket client = m_listener.acceptConnection();
            start(std::thread([this, client] { serve(client); }));
        } catch (const Poco::Exception&) {
            // the listener closed, or one accept failed
        }
    }
}

void MqttVersionGate::start(std::thread thread) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_threads.push_back(std::move(thread));
}

void MqttVersionGate::serve(Poco::Net::StreamSocket client) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sockets.push_back(client);
    }
    std::vector<unsigned char> connect;
    int level = 0;
    if (!readConnect(client, connect, level)) {
        client.close();
        return;
    }
    if (level != 4) {
        ++m_refused;
        const unsigned char refusal[] = {0x20, 0x02, 0x00, 0x01};
        try {
            client.sendBytes(refusal, sizeof refusal);
        } catch (const Poco::Exception&) {
        }
        client.close();
        return;
    }
    try {
        Poco::Net::StreamSocket broker(Poco::Net::SocketAddress("127.0.0.1", m_brokerPort));
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sockets.push_back(broker);
        }
        broker.sendBytes(connect.data(), static_cast<int>(connect.size()));
        start(std::thread([this, broker, client] { relay(broker, client); }));
        relay(client, broker);
    } catch (const Poco::Exception&) {
        client.close();
    }
}

// Copies what `from` sends to `to` until either side closes, then shuts both down.
void MqttVersionGate::relay(Poco::Net::StreamSocket from, Poco::Net::StreamSocket to) {
    unsigned char buffer[16384];
    try {
        for (;;) {
            const int n = from.receiveBytes(buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            to.sendBytes(buffer, n);
        }
    } catch (const Poco::Exception&) {
    }
    try {
        from.shutdown();
        to.shutdown();
    } catch (const Poco::Exception&) {
    }
}

}  // namespace kvz::test_support
