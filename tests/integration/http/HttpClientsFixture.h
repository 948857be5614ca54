#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/HttpProbe.h"
#include "host/http/HttpFrontServer.h"
#include "host/http/HttpServerSettings.h"
#include "kvz/WebApiBasic.h"
#include "rpc/call_failure.h"
#include "support/LogCapture.h"

namespace kvz::test_support {

// The fixture of the host's HTTP front server tests against careless and hostile clients on raw
// sockets (host_http_*_clients tests): a front server on loopback with the settings a test gives,
// its log captured, and routes that answer, echo, throw, or hold the worker at a gate until the
// test opens it.
inline const std::string kHost = "Host: 127.0.0.1\r\n";

class HttpClientsTest : public ::testing::Test {
  protected:
    using Request = Poco::Net::HTTPServerRequest;
    using Response = Poco::Net::HTTPServerResponse;
    using Params = kvz::WebApiBasic::RouteParams;
    using HttpServerSettings = kvz::host::HttpServerSettings;

    void SetUp() override {
        capture = new kvz::test_support::LogCapture("test.http.clients");
        routes = std::make_shared<kvz::WebApiBasic>();
        addRoutes();
    }
    void TearDown() override {
        // A handler still held at the gate would otherwise wait out its 20 seconds while the
        // server is being destroyed.
        openGate();
        // The handlers use the mutexes and the list, which are declared after the server and would
        // be destroyed before it, so the server goes first, explicitly.
        server.reset();
        capture->detach();
    }

    void startServer(const HttpServerSettings& settings = HttpServerSettings()) {
        // Port 0 lets the system choose a free port; the real one is known only after start().
        server = std::make_unique<kvz::host::HttpFrontServer>(
            routes, kvz::host::Endpoint{"127.0.0.1", 0}, capture->logger(), settings);
        server->start();
        port = server->address().port();
    }

    void addRoutes() {
        routes->apiRegist("/ok", [](Request&, Response& r, const Params&) { r.send() << "ok"; });
        routes->apiRegist("/echo", [this](Request& q, Response& r, const Params&) {
            std::ostringstream body;
            Poco::StreamCopier::copyStream(q.stream(), body);
            {
                std::lock_guard<std::mutex> lock(echoMutex);
                echoed.push_back(body.str());
            }
            r.send() << body.str();
        });
        routes->apiRegist("/length", [](Request&, Response&, const Params&) {
            throw kvz::rpc::too_large_error(
                "call of 20971520 bytes over the frame limit of 10485760");
        });
        routes->apiRegist("/timeout", [](Request&, Response&, const Params&) {
            throw kvz::rpc::timeout_error();
        });
        routes->apiRegist("/logic", [](Request&, Response&, const Params&) {
            throw kvz::rpc::service_error("no replay is open");
        });
        // Fails quoting its body, as a parser's error text may quote what it could not read.
        routes->apiRegist("/quote", [](Request& q, Response&, const Params&) {
            std::ostringstream body;
            Poco::StreamCopier::copyStream(q.stream(), body);
            throw std::runtime_error("unexpected bytes: " + body.str());
        });
        routes->apiRegist("/gate", [this](Request&, Response& r, const Params&) {
            std::unique_lock<std::mutex> lock(gateMutex);
            ++gateArrived;
            gateChanged.notify_all();
            gateChanged.wait_for(lock, std::chrono::seconds(20), [this] { return gateOpen; });
            r.send() << "through";
        });
    }

    // Counts arrivals since the fixture was made, not the requests held now: after two have come
    // and gone, waiting for one more means passing 3.
    bool waitForGate(int arrived) {
        std::unique_lock<std::mutex> lock(gateMutex);
        return gateChanged.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return gateArrived >= arrived; });
    }
    void openGate() {
        {
            // Set under the mutex, so that a handler between checking the flag and going to sleep
            // cannot miss the notification. The gate never closes again.
            std::lock_guard<std::mutex> lock(gateMutex);
            gateOpen = true;
        }
        gateChanged.notify_all();
    }
    std::vector<std::string> echoes() {
        std::lock_guard<std::mutex> lock(echoMutex);
        return echoed;
    }
    // Counts matching lines, not matches, and the pattern may match anywhere in a line unless it
    // is anchored.
    std::size_t logLines(const std::string& pattern) const {
        std::size_t count = 0;
        for (const auto& line : capture->lines()) {
            count += std::regex_search(line, std::regex(pattern)) ? 1 : 0;
        }
        return count;
    }
    // A normal client's sequential calls, each bounded by a timeout far above what it needs.
    void expectNormalCallsSucceed(int calls) {
        kvz::test_support::HttpProbe probe(port, 5);
        // Each call sends its own number, so an answer left over from an earlier call would not
        // pass for this one.
        for (int i = 0; i < calls; ++i) {
            const kvz::test_support::HttpProbe::Reply reply =
                probe.post("/echo", std::to_string(i));
            EXPECT_EQ(200, reply.status);
            EXPECT_EQ(std::to_string(i), reply.body);
        }
    }

    Poco::AutoPtr<kvz::test_support::LogCapture> capture;
    std::shared_ptr<kvz::WebApiBasic> routes;
    std::unique_ptr<kvz::host::HttpFrontServer> server;
    unsigned short port = 0;
    std::mutex echoMutex;
    std::vector<std::string> echoed;
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    int gateArrived = 0;
    bool gateOpen = false;
};

}  // namespace kvz::test_support
