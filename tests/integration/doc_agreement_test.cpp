// The documents held to what they describe: the API documents to the operations list and the
// MQTT topics, the README and the manual pages to the programs' --help, the README's metrics
// list to the metrics route. A failure names each name that is missing and where.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "docs/DocText.h"
#include "e2e/HostProcess.h"
#include "e2e/HttpProbe.h"
#include "operations/Operations.h"
#include "pluginmrp/MqttFrontEnd.h"
#include "pluginmrp/PluginIdentity.h"
#include "support/ChildProcess.h"

namespace {

using namespace kvz::test_support::docs;
using kvz::test_support::ChildProcess;

const std::string kSource = MRP_SOURCE_DIR;
const std::string kOperationPrefix = "/mukvz/mrp/";
// The plugin's routes for operators, beside the operations.
const std::set<std::string> kOperatorRoutes = {"/mukvz/mrp/health", "/mukvz/mrp/metrics"};

std::string lines(const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& line : list) {
        text += "  " + line + "\n";
    }
    return text;
}

std::string hexId(std::uint32_t id) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", id);
    return text;
}

std::set<std::string> operationRoutes() {
    std::set<std::string> routes;
    for (const kvz::Operations::Operation& operation : kvz::Operations::kAll) {
        routes.insert(kOperationPrefix + operation.name);
    }
    return routes;
}

// Catches an operation added to the list without its route in the HTTP reference, or a route
// there that the plugin does not serve.
TEST(ApiDocuments, OpenApiHasARouteForEachOperationAndNoOther) {
    const YAML::Node paths = YAML::LoadFile(kSource + "/docs/openapi.yaml")["paths"];
    ASSERT_TRUE(paths.IsMap());
    std::set<std::string> documented;
    for (const auto& path : paths) {
        documented.insert(path.first.as<std::string>());
    }
    std::set<std::string> served = operationRoutes();
    served.insert(kOperatorRoutes.begin(), kOperatorRoutes.end());
    const auto differences = disagreements(served, "the plugin's routes (Operations.h)", documented,
                                           "docs/openapi.yaml's paths");
    EXPECT_TRUE(differences.empty()) << lines(differences);
}

// Catches an operation documented with another method, name or function id than the list's, or
// without the failure statuses that every operation can answer.
TEST(ApiDocuments, OpenApiOperationsArePostsWithTheirIdsAndFailures) {
    const YAML::Node paths = YAML::LoadFile(kSource + "/docs/openapi.yaml")["paths"];
    std::vector<std::string> wrong;
    for (const kvz::Operations::Operation& operation : kvz::Operations::kAll) {
        const YAML::Node post = paths[kOperationPrefix + operation.name]["post"];
        if (!post.IsMap()) {
            wrong.push_back(std::string(operation.name) + ": no post");
            continue;
        }
        if (post["operationId"].as<std::string>("") != operation.name) {
            wrong.push_back(std::string(operation.name) + ": operationId is not the name");
        }
        if (post["x-function-id"].as<std::string>("") != hexId(operation.functionId)) {
            wrong.push_back(std::string(operation.name) + ": x-function-id is not " +
                            hexId(operation.functionId));
        }
        // The result, and the failures every operation can meet: too large, service error,
        // link down, timeout.
        for (const char* status : {"200", "413", "502", "503", "504"}) {
            if (!post["responses"][status]) {
                wrong.push_back(std::string(operation.name) + ": no " + status + " response");
            }
        }
        if (!post["x-safe-to-retry"].IsScalar()) {
            wrong.push_back(std::string(operation.name) + ": no x-safe-to-retry");
        }
    }
    EXPECT_TRUE(wrong.empty()) << lines(wrong);
}

// Catches an operation added to the list but not to the MQTT reference's names (or in another
// order), and command topics there that are not the ones the plugin subscribes, at QoS 0.
TEST(ApiDocuments, AsyncApiNamesTheOperationsAndTheCommandTopics) {
    const YAML::Node doc = YAML::LoadFile(kSource + "/docs/asyncapi.yaml");
    std::vector<std::string> names;
    for (const auto& name : doc["components"]["schemas"]["OperationName"]["enum"]) {
        names.push_back(name.as<std::string>());
    }
    EXPECT_EQ(kvz::Operations::names(), names);
    std::set<std::string> documented;
    for (const auto& channel : doc["channels"]) {
        documented.insert(channel.second["address"].as<std::string>());
    }
    std::set<std::string> subscribed;
    for (const std::string& client : kvz::MqttFrontEnd::clientGuids()) {
        subscribed.insert(kvz::MqttFrontEnd::commandTopic(client, kvz::pluginGuidWithoutBraces()));
    }
    const auto differences = disagreements(subscribed, "the plugin's subscriptions", documented,
                                           "docs/asyncapi.yaml's channels");
    EXPECT_TRUE(differences.empty()) << lines(differences);
    EXPECT_EQ(0, doc["components"]["operationBindings"]["qos0"]["mqtt"]["qos"].as<int>(-1));
}

struct ProgramCase {
    const char* name;
    const char* path;
    const char* manPage;        // under packaging/
    const char* readmeHeading;  // the README section that describes the program
    bool readmeUsageBlock;      // the section starts with the usage in an indented block
    friend void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }
};

class ProgramOptions : public ::testing::TestWithParam<ProgramCase> {};

// Catches an option added to (or dropped from) a program but not to its manual page's synopsis
// or option list, or to the README's usage and option list, and one they name that the program
// does not have.
TEST_P(ProgramOptions, HelpManualPageAndReadmeAgree) {
    const ProgramCase& program = GetParam();
    ChildProcess process(program.path, {"--help"});
    process.closeInput();
    ASSERT_TRUE(process.waitExit(std::chrono::seconds(10)).has_value());
    process.waitForLine(ChildProcess::Stream::out, std::regex("x^"), std::chrono::seconds(10));
    const std::set<std::string> help =
        longOptions(joined(process.lines(ChildProcess::Stream::out)));
    ASSERT_FALSE(help.empty()) << process.transcript();

    const std::string page = readFile(kSource + "/packaging/" + program.manPage);
    const std::string readme =
        markdownSection(readFile(kSource + "/README.md"), program.readmeHeading);
    ASSERT_FALSE(readme.empty()) << "README.md has no heading " << program.readmeHeading;
    const std::string where = std::regex_replace(program.path, std::regex(".*/"), "") + " --help";
    std::vector<std::string> differences =
        disagreements(help, where, longOptions(joined(manSection(page, "SYNOPSIS"))),
                      std::string(program.manPage) + " SYNOPSIS");
    for (const std::string& line :
         disagreements(help, where, longOptions(manTags(manSection(page, "OPTIONS"))),
                       std::string(program.manPage) + " OPTIONS")) {
        differences.push_back(line);
    }
    const SplitSection split =
        program.readmeUsageBlock ? firstIndentedBlock(readme) : SplitSection{"", readme};
    if (program.readmeUsageBlock) {
        for (const std::string& line :
             disagreements(help, where, longOptions(split.block),
                           std::string("README's usage under ") + program.readmeHeading)) {
            differences.push_back(line);
        }
    }
    for (const std::string& line :
         disagreements(help, where, longOptions(split.rest),
                       std::string("README's text under ") + program.readmeHeading)) {
        differences.push_back(line);
    }
    EXPECT_TRUE(differences.empty()) << lines(differences);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramOptions,
    ::testing::Values(ProgramCase{"mukvz_host", MRP_HOST_PATH, "mukvz-host.1.in",
                                  "## The host program", true},
                      ProgramCase{"sma_sim", MRP_SIM_PATH, "sma-sim.1.in",
                                  "## The SMA micro service simulator", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches a series added to (or dropped from) the metrics route but not the README's list of
// them, and a name in that list that the route does not serve.
TEST(Metrics, ReadmeListsTheSeriesOfTheMetricsRoute) {
    kvz::test_support::HostProcess host({});
    kvz::test_support::HttpProbe probe(host.httpPort());
    const auto reply = probe.request("GET", "/mukvz/mrp/metrics");
    ASSERT_EQ(200, reply.status) << reply.body;
    const std::set<std::string> served = pageMetricNames(reply.body);
    ASSERT_FALSE(served.empty()) << reply.body;
    const std::set<std::string> listed = readmeMetricNames(
        markdownSection(readFile(kSource + "/README.md"), "### Health and metrics"));
    const auto differences = disagreements(served, "the metrics route's page", listed,
                                           "README's list under \"Health and metrics\"");
    EXPECT_TRUE(differences.empty()) << lines(differences);
}

}  // namespace

namespace {

// A constant of src/rpc/link_times.h: a time in milliseconds, or a plain count.
struct LinkConstant {
    double value;
    bool isTime;
};

// The constants as the header sets them. A plain number named ..._ms or ..._seconds is a time;
// one that a std::chrono constant is made of (call_timeout{call_timeout_ms}) is listed under the
// std::chrono constant's name alone.
std::map<std::string, LinkConstant> headerLinkConstants() {
    const std::string header = readFile(kSource + "/src/rpc/link_times.h");
    std::map<std::string, LinkConstant> constants;
    const std::regex plain(R"(inline constexpr [\w:]+ (\w+) = (\d+);)");
    const std::regex timeName("^\\w+_(ms|seconds)$");
    for (std::sregex_iterator it(header.begin(), header.end(), plain), end; it != end; ++it) {
        const std::string name = (*it)[1];
        std::smatch unit;
        const bool isTime = std::regex_match(name, unit, timeName);
        const double scale = isTime && unit[1] == "seconds" ? 1000.0 : 1.0;
        constants[name] = {std::stod((*it)[2]) * scale, isTime};
    }
    const std::regex chrono(R"(std::chrono::(seconds|milliseconds) (\w+)\{(\w+)\};)");
    for (std::sregex_iterator it(header.begin(), header.end(), chrono), end; it != end; ++it) {
        const double scale = (*it)[1] == "seconds" ? 1000.0 : 1.0;
        const std::string made = (*it)[3];
        const auto plainOne = constants.find(made);
        if (plainOne != constants.end()) {
            constants[(*it)[2]] = plainOne->second;
            constants.erase(made);
        } else {
            constants[(*it)[2]] = {std::stod(made) * scale, true};
        }
    }
    return constants;
}

// Catches a time of the link changed in the header but not in the README's table of them, and a
// time added to the header without its row (or a row for a time that is gone).
TEST(LinkTimes, ReadmeTableHoldsEveryTimeOfTheHeader) {
    const auto constants = headerLinkConstants();
    ASSERT_GE(constants.size(), 10u) << "the header's constants were not found";
    const std::string section =
        markdownSection(readFile(kSource + "/README.md"), "### The link's times");
    const std::regex row(R"(\| `rpc::(\w+)` \| ([0-9.]+)( ms| s)? \|)");
    std::set<std::string> listed;
    for (std::sregex_iterator it(section.begin(), section.end(), row), end; it != end; ++it) {
        const std::string name = (*it)[1];
        listed.insert(name);
        const auto found = constants.find(name);
        if (found == constants.end()) {
            ADD_FAILURE() << "rpc::" << name << ": in README's table, not in link_times.h";
            continue;
        }
        const double figure = std::stod((*it)[2]) * ((*it)[3] == " s" ? 1000.0 : 1.0);
        EXPECT_EQ(found->second.isTime, (*it)[3].matched) << "rpc::" << name << ": unit";
        EXPECT_EQ(found->second.value, figure) << "rpc::" << name << ": README says " << (*it)[0];
    }
    for (const auto& [name, constant] : constants) {
        EXPECT_EQ(1u, listed.count(name)) << "rpc::" << name << ": in link_times.h, not in "
                                          << "README's table under \"The link's times\"";
    }
}

}  // namespace
