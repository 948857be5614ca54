#pragma once

// The plugin on a loopback RPC server as its operators meet it: its routes, its log lines and
// its metrics, shared by the tests of the link log, health and metrics.
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/HTTPResponse.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kvz/MqttClient.h"
#include "kvz/WebApiBasic.h"
#include "pluginmrp/PluginMissionReplay.h"
#include "rpc/frame_codec.h"
#include "support/FakeHttp.h"
#include "support/LogCapture.h"
#include "support/MetricsPage.h"
#include "support/bounded_test.h"
#include "support/rpc_test_server.h"

namespace kvz::test_support::operator_routes {

using namespace std::chrono_literals;
using kvz::test_support::LogLine;
using kvz::test_support::metricValue;
using kvz::test_support::rpc_test_server;
using Clock = std::chrono::steady_clock;

const std::string kTopic =
    "/mukvz/mrp/FBE242B9-B226-4401-A340-36ABD4D753AD/DCC1BA68-6C63-46EB-ADEF-7B05F95F2F30/cmd";
const char* const kOutcomes[] = {"answered",  "service_error", "timeout",
                                 "link_down", "too_large",     "other"};

// Polls until the condition holds, at most 15 s.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + 15s;
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

struct Reply {
    int status = 0;
    std::string contentType;
    std::string body;
};

class PluginOperatorRoutes : public kvz::test_support::bounded_test {
  protected:
    PluginOperatorRoutes() : bounded_test(std::chrono::seconds(40)) {}

    void start() { plugin->start(web, mqtt, server.host(), server.port()); }

    Reply get(const std::string& path, const std::string& method = "GET") {
        kvz::test_support::FakeRequest request(method, "");
        kvz::test_support::FakeResponse response;
        EXPECT_TRUE(web->dispatch(path, request, response)) << path;
        return {static_cast<int>(response.getStatus()), response.getContentType(), response.body()};
    }
    std::string metrics() { return get("/mukvz/mrp/metrics").body; }
    Poco::JSON::Object::Ptr health(int& status) {
        const Reply reply = get("/mukvz/mrp/health", "HEAD");
        status = reply.status;
        EXPECT_EQ("application/json", reply.contentType);
        return Poco::JSON::Parser().parse(reply.body).extract<Poco::JSON::Object::Ptr>();
    }

    // POSTs to an operation's route: "ok" when it answered, else the exception's text.
    std::string post(const std::string& operation, const std::string& body) {
        kvz::test_support::FakeRequest request("POST", body);
        kvz::test_support::FakeResponse response;
        try {
            web->dispatch("/mukvz/mrp/" + operation, request, response);
            return "ok";
        } catch (const std::future_error&) {
            // Judged by type alone: the object is shared with the client's I/O thread.
            return "broken promise";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    std::vector<LogLine> linkLines() const {
        std::vector<LogLine> lines;
        for (const LogLine& line : log.lines()) {
            if (line.line >= 640) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    std::string server_text() const { return "127.0.0.1:" + std::to_string(server.port()); }

    kvz::test_support::ScopedLogCapture log;
    rpc_test_server server;
    std::shared_ptr<kvz::WebApiBasic> web = std::make_shared<kvz::WebApiBasic>();
    std::shared_ptr<kvz::MqttClient> mqtt = std::make_shared<kvz::MqttClient>();
    std::shared_ptr<kvz::PluginMissionReplay> plugin = kvz::PluginMissionReplay::createInstance();
};

}  // namespace kvz::test_support::operator_routes
