// The host's HTTP front server on loopback, fed the shared table of raw requests on raw sockets:
// each request must be served, or refused with its status and the connection closed, so that
// nothing behind a refused request is ever served; and what the server serves must be what
// Boost.Beast's parser alone frames in the same bytes.
#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "host/http/HttpFrontServer.h"
#include "http/BeastFraming.h"
#include "http/RawHttpClient.h"
#include "http/RawRequestCases.h"
#include "kvz/WebApiBasic.h"
#include "support/LogCapture.h"

namespace {

using kvz::test_support::RawHttpClient;
using kvz::test_support::RawRequestCase;
using Request = Poco::Net::HTTPServerRequest;
using Response = Poco::Net::HTTPServerResponse;
using Params = kvz::WebApiBasic::RouteParams;

class RawRequestServing : public ::testing::TestWithParam<RawRequestCase> {
  protected:
    void SetUp() override {
        capture = new kvz::test_support::LogCapture("test.http.framing");
        routes = std::make_shared<kvz::WebApiBasic>();
        routes->apiRegist(
            "/echo", [this](Request& q, Response& r, const Params&) { r.send() << received(q); });
        routes->apiRegist("/folded", [this](Request& q, Response& r, const Params&) {
            received(q);
            r.send() << q.get("X-Folded", "");
        });
        server = std::make_unique<kvz::host::HttpFrontServer>(
            routes, kvz::host::Endpoint{"127.0.0.1", 0}, capture->logger());
        server->start();
    }
    void TearDown() override {
        server.reset();
        capture->detach();
    }

    std::string received(Request& request) {
        std::ostringstream body;
        Poco::StreamCopier::copyStream(request.stream(), body);
        std::lock_guard<std::mutex> lock(mutex);
        bodies.push_back(body.str());
        return body.str();
    }
    std::vector<std::string> receivedBodies() {
        std::lock_guard<std::mutex> lock(mutex);
        return bodies;
    }
    // The next answer that is not an interim 100 Continue.
    static std::optional<RawHttpClient::Answer> finalAnswer(RawHttpClient& client) {
        auto answer = client.next();
        while (answer && answer->status == 100) {
            answer = client.next();
        }
        return answer;
    }

    Poco::AutoPtr<kvz::test_support::LogCapture> capture;
    std::shared_ptr<kvz::WebApiBasic> routes;
    std::unique_ptr<kvz::host::HttpFrontServer> server;
    std::mutex mutex;
    std::vector<std::string> bodies;
};

// Catches a request that a strict parser refuses being served (or something behind it: a
// smuggled request, the rest of a body), a refusal with the wrong status or that leaves the
// connection open, a "close" in a Connection field not honoured, and a valid form refused.
TEST_P(RawRequestServing, IsServedOrRefusedAndClosed) {
    const RawRequestCase& c = GetParam();
    RawHttpClient client(server->address().port());
    client.send(c.bytes);
    for (std::size_t i = 0; i < c.served.size(); ++i) {
        const auto answer = finalAnswer(client);
        ASSERT_TRUE(answer) << "no answer for " << c.served[i];
        EXPECT_EQ(200, answer->status) << answer->head;
        EXPECT_EQ(c.served[i], answer->body);
        // The last answer before the server closes says so.
        const bool last = i + 1 == c.served.size() && c.refusal == 0 && c.closes;
        EXPECT_EQ(last, Poco::toLower(answer->field("Connection")) == "close") << answer->head;
    }
    if (c.refusal != 0) {
        const auto answer = finalAnswer(client);
        ASSERT_TRUE(answer) << "no refusal";
        EXPECT_EQ(c.refusal, answer->status) << answer->head << answer->body;
        EXPECT_EQ("close", Poco::toLower(answer->field("Connection")));
    }
    if (c.closes) {
        // Closed right after the answer, long before the idle timeout would close it.
        EXPECT_TRUE(client.closes(std::chrono::seconds(3)));
    } else {
        client.post("/echo", "after");
        const auto after = finalAnswer(client);
        ASSERT_TRUE(after) << "the connection did not stay open";
        EXPECT_EQ("after", after->body);
    }
    std::vector<std::string> expected = receivedBodies();
    if (!c.closes) {
        ASSERT_FALSE(expected.empty());
        expected.pop_back();  // the request sent afterwards
    }
    // What the routes received is what Beast's parser alone frames in the bytes: all of it, or
    // the requests before the one the host refuses by a rule of its own.
    const kvz::test_support::Framing beast = kvz::test_support::beastFraming(c.bytes, 0);
    std::vector<std::string> framed = beast.bodies;
    if (c.hostRule != nullptr) {
        ASSERT_GT(framed.size(), c.served.size()) << c.hostRule;
        framed.resize(c.served.size());
    } else {
        EXPECT_EQ(c.refusal != 0, beast.rejected);
    }
    EXPECT_EQ(framed, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, RawRequestServing,
                         ::testing::ValuesIn(kvz::test_support::rawRequestCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
