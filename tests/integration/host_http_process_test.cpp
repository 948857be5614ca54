// mukvz-host as a process, with the plugin and its embedded simulator, driven by real clients:
// a POST without a body from curl, and a second host started on the same HTTP port.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "e2e/FrontEnds.h"
#include "e2e/HostLogLine.h"
#include "e2e/HostProcess.h"
#include "support/ChildProcess.h"

namespace {

using namespace std::chrono_literals;
using kvz::test_support::ChildProcess;
using kvz::test_support::hostLine;
using kvz::test_support::HostProcess;
using Stream = ChildProcess::Stream;

// Catches a POST that names neither a length nor chunked encoding (curl -X POST without data)
// being left waiting for a body instead of reaching the operation with an empty argument.
TEST(HostHttpProcess, CurlPostWithoutDataIsAnswered) {
    HostProcess host({});
    ChildProcess curl(MRP_CURL_PATH, {"-s", "--max-time", "20", "-X", "POST",
                                      "http://127.0.0.1:" + std::to_string(host.httpPort()) +
                                          "/mukvz/mrp/mrpGetRPSpeed"});
    const auto status = curl.waitExit(30s);
    ASSERT_TRUE(status) << curl.transcript();
    EXPECT_EQ(0, *status) << curl.transcript();
    EXPECT_TRUE(curl.waitForLine(Stream::out, std::regex(R"(^\{"speed":1\}$)"), 5s))
        << curl.transcript() << host.transcript();
}

// Catches a second host that binds the same HTTP port too (and takes a share of the requests)
// instead of failing at start with a clear reason and a non-zero exit code.
TEST(HostHttpProcess, SecondHostOnTheSamePortFailsAtStart) {
    HostProcess first({});
    ChildProcess second(MRP_HOST_PATH, {"--plugin", MRP_PLUGIN_PATH, "--http",
                                        "127.0.0.1:" + std::to_string(first.httpPort())});
    const auto status = second.waitExit(20s);
    ASSERT_TRUE(status) << second.transcript();
    EXPECT_EQ(1, *status) << second.transcript();
    EXPECT_TRUE(second.waitForLine(
        Stream::err,
        std::regex(hostLine("Fatal host/Host mukvz-host cannot start: http: cannot listen on "
                            "127\\.0\\.0\\.1:[0-9]+: address already in use")),
        5s))
        << second.transcript();
    kvz::test_support::HttpFrontEnd http(first.httpPort());
    EXPECT_EQ(3, kvz::test_support::parseObject(http.call("mrpGetPlanList", "{}"))
                     ->optValue<int>("count", -1));
}

}  // namespace
