// Two mukvz-host processes behind Debian's haproxy, configured by the recipe the package documents
// (packaging/haproxy/mukvz-host.cfg, with the test's ports and files): TLS and client certificates
// at the balancer, health checks on the plugin's health route, and calls that go on through one
// host when the SMA micro service behind the other stops.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/HostProcess.h"
#include "e2e/TlsBrokerFiles.h"
#include "support/ChildProcess.h"
#include "support/loopback_port.h"

namespace {

using namespace std::chrono_literals;
using kvz::test_support::ChildProcess;
using kvz::test_support::HostProcess;
using kvz::test_support::SimProcess;
using kvz::test_support::TlsBrokerFiles;
using Stream = ChildProcess::Stream;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every occurrence of `from` in `text` replaced; fails the test when there is none, so that a
// recipe that no longer says what the test replaces is caught instead of tested unchanged.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    ASSERT_NE(std::string::npos, at) << "the recipe has no '" << from << "'";
    for (; at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// An HTTPS call through the balancer with curl, as a client on the network makes it.
struct Answer {
    int status = 0;  // 0: no HTTP answer (the TLS handshake failed, say)
    std::string body;
};

// Two sma-sim processes, a host on each (loopback, a port each), and haproxy in front of them
// with the recipe's configuration in a folder of the test's own.
class Balancer : public ::testing::Test {
  protected:
    void SetUp() override {
        for (int i = 0; i < 2; ++i) {
            m_sims[i] = std::make_unique<SimProcess>();
            m_hosts[i] = std::make_unique<HostProcess>(std::vector<std::string>{
                "--sma", "127.0.0.1:" + std::to_string(m_sims[i]->port())});
        }
        std::string folder = "/tmp/mrp-balancer-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(folder.data()));
        m_folder = folder;
        const std::string pem = m_folder + "/server.pem";
        std::ofstream(pem) << readFile(m_files.serverCertFile())
                           << readFile(m_files.serverKeyFile());
        ::chmod(pem.c_str(), 0600);
        m_port = kvz::test_support::freeLoopbackPort();
        std::string config = readFile(MRP_HAPROXY_RECIPE);
        replaceAll(config, "/etc/haproxy/mukvz/server.pem", pem);
        replaceAll(config, "/etc/haproxy/mukvz/clients-ca.crt", m_files.caFile());
        replaceAll(config, "bind :8443 ", "bind 127.0.0.1:" + std::to_string(m_port) + " ");
        replaceAll(config, "127.0.0.1:8081", "127.0.0.1:" + std::to_string(m_hosts[0]->httpPort()));
        replaceAll(config, "127.0.0.1:8082", "127.0.0.1:" + std::to_string(m_hosts[1]->httpPort()));
        std::ofstream(m_folder + "/haproxy.cfg") << config;
        m_haproxy = std::make_unique<ChildProcess>(
            MRP_HAPROXY_PATH, std::vector<std::string>{"-db", "-f", m_folder + "/haproxy.cfg"});
        ASSERT_TRUE(waitForAnswer()) << m_haproxy->transcript();
    }

    void TearDown() override {
        m_haproxy.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }

    // A POST of `body` to the operation through the balancer, with the client file given to curl
    // as its certificate (empty: none).
    Answer call(const std::string& operation, const std::string& clientPem,
                const std::string& body = "{}") {
        std::vector<std::string> args{"-s",
                                      "--max-time",
                                      "15",
                                      "--cacert",
                                      m_files.caFile(),
                                      "--resolve",
                                      "localhost:" + std::to_string(m_port) + ":127.0.0.1",
                                      "-X",
                                      "POST",
                                      "-d",
                                      body,
                                      "-w",
                                      "\nstatus=%{http_code}\n"};
        if (!clientPem.empty()) {
            args.insert(args.end(), {"--cert", clientPem});
        }
        args.push_back("https://localhost:" + std::to_string(m_port) + "/mukvz/mrp/" + operation);
        ChildProcess curl(MRP_CURL_PATH, args);
        const auto status = curl.waitForLine(Stream::out, std::regex("status=([0-9]+)$"), 30s);
        Answer answer;
        if (!status) {
            ADD_FAILURE() << "curl gave no status\n" << curl.transcript();
            return answer;
        }
        answer.status = std::stoi(status->groups[1]);
        for (const auto& line : curl.lines(Stream::out)) {
            if (line.rfind("status=", 0) != 0) {
                answer.body += line;
            }
        }
        return answer;
    }

    Answer planList() { return call("mrpGetPlanList", m_files.clientPemFile()); }

    // The balancer answers a call (haproxy has started and listens).
    bool waitForAnswer() {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (planList().status == 200) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The lines haproxy logged for calls that a given host answered.
    std::size_t callsServedBy(const std::string& server, std::size_t skip = 0) {
        std::size_t count = 0;
        const std::vector<std::string> lines = m_haproxy->lines(Stream::out);
        const std::regex served("mukvz_hosts/" + server + " .*\"POST /mukvz/mrp/mrpGetPlanList ");
        for (std::size_t i = skip; i < lines.size(); ++i) {
            count += std::regex_search(lines[i], served) ? 1 : 0;
        }
        return count;
    }

    TlsBrokerFiles m_files;
    std::unique_ptr<SimProcess> m_sims[2];
    std::unique_ptr<HostProcess> m_hosts[2];
    std::string m_folder;
    unsigned short m_port = 0;
    std::unique_ptr<ChildProcess> m_haproxy;
};

// Catches a recipe that lets a client without a certificate signed by the CA reach the hosts, one
// that refuses the client that has one, or that does not serve the operations over TLS at all.
TEST_F(Balancer, ACallWithoutACertificateIsRefusedAtTheBalancer) {
    const Answer without = call("mrpGetPlanList", "");
    EXPECT_EQ(403, without.status) << without.body;
    EXPECT_EQ(std::string::npos, without.body.find("plan-001")) << without.body;
    const Answer other = call("mrpGetPlanList", m_files.otherClientPemFile());
    EXPECT_EQ(0, other.status) << "a certificate of another CA was answered: " << other.body;
    const Answer with = planList();
    EXPECT_EQ(200, with.status) << with.body;
    EXPECT_NE(std::string::npos, with.body.find("\"count\":3")) << with.body;
}

// Catches a balancer that goes on sending calls to a host whose service has stopped (health not
// checked, or checked on a route that answers 200 while the link is down), one that never takes
// the host back once its service is there again, and a recipe that does not spread the calls.
TEST_F(Balancer, CallsGoOnThroughTheOtherHostWhenOneServiceStops) {
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(200, planList().status);
    }
    EXPECT_GT(callsServedBy("host1"), 0u) << m_haproxy->transcript();
    EXPECT_GT(callsServedBy("host2"), 0u) << m_haproxy->transcript();

    const unsigned short simPort = m_sims[0]->port();
    m_sims[0]->stop();
    // Health checks every second, two failed ones take host1 out (the bound is generous). Until
    // then a call that reaches host1 gets its 503 for the link down, never the balancer's own.
    const std::regex hostDown("Server mukvz_hosts/host1 is DOWN");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!m_haproxy->waitForLine(Stream::out, hostDown, 0ms) &&
           std::chrono::steady_clock::now() < deadline) {
        const Answer answer = planList();
        if (answer.status != 200) {
            EXPECT_EQ(503, answer.status) << answer.body;
            EXPECT_NE(std::string::npos, answer.body.find("\"code\":-1")) << answer.body;
        }
    }
    ASSERT_TRUE(m_haproxy->waitForLine(Stream::out, hostDown, 0ms)) << m_haproxy->transcript();
    const std::size_t logged = m_haproxy->lineCount(Stream::out);
    for (int i = 0; i < 20; ++i) {
        const Answer answer = planList();
        EXPECT_EQ(200, answer.status) << answer.body;
    }
    EXPECT_EQ(0u, callsServedBy("host1", logged)) << m_haproxy->transcript();

    m_sims[0] = std::make_unique<SimProcess>(simPort);
    ASSERT_TRUE(
        m_haproxy->waitForLine(Stream::out, std::regex("Server mukvz_hosts/host1 is UP"), 30s))
        << m_haproxy->transcript();
    const std::size_t back = m_haproxy->lineCount(Stream::out);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(200, planList().status);
    }
    EXPECT_GT(callsServedBy("host1", back), 0u) << m_haproxy->transcript();
}

}  // namespace
