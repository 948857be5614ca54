// The simulator's replay logic: a replay session on a clock that the test moves, listings at the
// frame limit, and concurrent callers.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rpc/frame_header.h"
#include "sim/OperationError.h"
#include "sim/ReplayService.h"
#include "sim_replay_support.h"

namespace {

using kvz::sim::ErrorCode;
using kvz::sim::ReplayService;
using kvz::test_support::code;
using kvz::test_support::ManualClock;
using namespace std::chrono_literals;

// One step of a scripted session: move the clock, call, check the answer.
struct Step {
    std::chrono::milliseconds advance;
    const char* operation;
    std::string argument;
    int code;
    std::string expected;  // exact result on success, part of the message on failure
};

void runSteps(const std::vector<Step>& steps) {
    ManualClock clock;
    ReplayService service(clock.clock());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        clock.advance(step.advance);
        const ReplayService::Reply reply = service.call(step.operation, step.argument);
        SCOPED_TRACE("step " + std::to_string(i) + ": " + step.operation + " " + step.argument);
        EXPECT_EQ(step.code, reply.code) << reply.text;
        if (step.code == 0) {
            EXPECT_EQ(step.expected, reply.text);
        } else {
            EXPECT_NE(std::string::npos, reply.text.find(step.expected)) << reply.text;
        }
    }
}

std::string status(const std::string& state, std::uint64_t position, const std::string& speed) {
    return R"({"file":"/var/lib/sma/replay/plan-003.rpf","file_size":4194304,)"
           R"("plan_id":"plan-003","position":)" +
           std::to_string(position) + R"(,"record_id":"","speed":)" + speed + R"(,"state":")" +
           state + R"("})";
}

std::string pos(std::uint64_t position) {
    return R"({"position":)" + std::to_string(position) + "}";
}

// Catches a position that does not follow time and speed, moves while paused, runs past the end
// of the file, or survives a stop.
TEST(SimReplaySession, PositionFollowsTimeAndSpeedWithinTheFile) {
    runSteps({
        {0ms, "mrpOpenReplay", R"({"plan_id":"plan-003"})", 0, status("playing", 0, "1")},
        {1000ms, "mrpGetRPFilePos", "{}", 0, pos(65536)},
        {0ms, "mrpSetRPSpeed", R"({"speed":2})", 0, R"({"speed":2})"},
        {1000ms, "mrpGetRPFilePos", "{}", 0, pos(65536 + 131072)},
        {0ms, "mrpPauseReplay", "{}", 0, status("paused", 196608, "2")},
        {10000ms, "mrpGetRPFilePos", "{}", 0, pos(196608)},
        {0ms, "mrpSetRPFilePos", R"({"position":4194305})", code(ErrorCode::outOfRange),
         "member \"position\" must be between 0 and 4194304"},
        {0ms, "mrpSetRPFilePos", R"({"position":-1})", code(ErrorCode::outOfRange),
         "must be between 0 and 4194304"},
        {0ms, "mrpSetRPFilePos", R"({"position":4063232})", 0, pos(4063232)},
        {0ms, "mrpPauseReplay", R"({"paused":false})", 0, status("playing", 4063232, "2")},
        {500ms, "mrpGetRPFilePos", "{}", 0, pos(4063232 + 65536)},
        {60000ms, "mrpGetRPFilePos", "{}", 0, pos(4194304)},
        {0ms, "mrpGetRPFileSize", "{}", 0,
         R"({"file":"/var/lib/sma/replay/plan-003.rpf","file_size":4194304})"},
        {0ms, "mrpPauseReplay", R"({"paused":"yes"})", code(ErrorCode::missingField),
         "member \"paused\" must be true or false, not a string"},
        {0ms, "mrpStopReplay", "{}", 0, status("stopped", 4194304, "2")},
        {0ms, "mrpGetRPFilePos", "{}", code(ErrorCode::wrongState), "no replay is open"},
    });
}

// Catches records that are not kept, not listed per plan, not replayable with their own size,
// or a reopen that does not replace the replay from the start.
TEST(SimReplaySession, RecordsAreListedAndReplayedAndReopenReplaces) {
    const std::string r1 = R"({"description":"","file":"/rp/r1.rpf","file_size":1000,)"
                           R"("plan_id":"plan-001","record_id":"r1"})";
    const std::string r2 = R"({"description":"b","file":"/rp/r2.rpf","file_size":2097152,)"
                           R"("plan_id":"plan-003","record_id":"r2"})";
    runSteps({
        {0ms, "mrpSetRPFileDir", R"({"dir":"/rp/"})", 0, R"({"dir":"/rp/"})"},
        {0ms, "mrpAddRPRecord", R"({"record_id":"r1","plan_id":"plan-001","file_size":1000})", 0,
         r1},
        {0ms, "mrpAddRPRecord", R"({"record_id":"r1","plan_id":"plan-002"})",
         code(ErrorCode::alreadyExists), "record_id \"r1\" exists already"},
        {0ms, "mrpAddRPRecord",
         R"({"record_id":"r2","plan_id":"plan-003","description":"b","file_size":2097152})", 0, r2},
        {0ms, "mrpGetRPRecords", "{}", 0, R"({"count":2,"records":[)" + r1 + "," + r2 + "]}"},
        {0ms, "mrpGetRPRecords", R"({"plan_id":"plan-003"})", 0,
         R"({"count":1,"records":[)" + r2 + "]}"},
        {0ms, "mrpGetPlanInfo", R"({"plan_id":"plan-003"})", 0,
         R"({"file":"/rp/plan-003.rpf","file_size":4194304,"name":"Night training flight",)"
         R"("plan_id":"plan-003","record_count":1})"},
        {0ms, "mrpOpenReplay", R"({"record_id":"r1"})", 0,
         R"({"file":"/rp/r1.rpf","file_size":1000,"plan_id":"plan-001","position":0,)"
         R"("record_id":"r1","speed":1,"state":"playing"})"},
        {1000ms, "mrpGetRPFilePos", "{}", 0, pos(1000)},
        {0ms, "mrpPauseReplay", "{}", 0,
         R"({"file":"/rp/r1.rpf","file_size":1000,"plan_id":"plan-001","position":1000,)"
         R"("record_id":"r1","speed":1,"state":"finished"})"},
        {0ms, "mrpOpenReplay", R"({"record_id":"r2"})", 0,
         R"({"file":"/rp/r2.rpf","file_size":2097152,"plan_id":"plan-003","position":0,)"
         R"("record_id":"r2","speed":1,"state":"playing"})"},
        {2000ms, "mrpGetRPFilePos", "{}", 0, pos(131072)},
    });
}

// A service of records at their longest: the longest replay-file directory and descriptions, so
// that a few thousand records make a listing larger than a frame; spread over the three plans as
// given.
std::unique_ptr<ReplayService> serviceOfLongRecords(const std::array<int, 3>& perPlan) {
    auto service = std::make_unique<ReplayService>();
    EXPECT_EQ(0, service
                     ->call("setConfig",
                            R"({"service_name":"full","byte_rate":1000,"max_records":10000})")
                     .code);
    EXPECT_EQ(
        0,
        service->call("mrpSetRPFileDir", R"({"dir":"/)" + std::string(4095, 'p') + R"("})").code);
    const std::string description(1024, 'd');
    int id = 0;
    for (std::size_t plan = 0; plan < perPlan.size(); ++plan) {
        for (int i = 0; i < perPlan[plan]; ++i, ++id) {
            const auto added = service->call(
                "mrpAddRPRecord", R"({"record_id":"r)" + std::to_string(id) +
                                      R"(","plan_id":"plan-00)" + std::to_string(plan + 1) +
                                      R"(","description":")" + description + R"("})");
            EXPECT_EQ(0, added.code) << added.text;
        }
    }
    return service;
}

struct ListingCase {
    const char* name;
    std::array<int, 3> perPlan;  // records of plan-001, plan-002, plan-003
    std::string argument;
    int code;
    std::string expected;  // the start of the result on success, the whole message on failure
    friend void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }
};

class SimRecordListing : public ::testing::TestWithParam<ListingCase> {};

// Catches a listing that the documented limits allow but one answer frame cannot carry: it must
// be refused as out of range with the limit and the way around it, not built and then lost.
TEST_P(SimRecordListing, FitsOneFrameOrIsRefusedWithTheLimit) {
    const ListingCase& c = GetParam();
    const auto service = serviceOfLongRecords(c.perPlan);
    const ReplayService::Reply reply = service->call("mrpGetRPRecords", c.argument);
    EXPECT_EQ(c.code, reply.code) << reply.text.substr(0, 200);
    if (c.code == 0) {
        EXPECT_EQ(c.expected, reply.text.substr(0, c.expected.size()));
        EXPECT_LE(reply.text.size() + 7, kvz::rpc::max_body_length);
    } else {
        EXPECT_EQ(c.expected, reply.text);
    }
}

const std::string wholeListTooLarge =
    "mrpGetRPRecords: the records do not fit one answer (at most 10485759 bytes); ask for one "
    "plan's records with \"plan_id\"";

INSTANTIATE_TEST_SUITE_P(
    LongRecords, SimRecordListing,
    ::testing::Values(
        ListingCase{
            "OnePlanWholeList", {2500, 0, 0}, "{}", code(ErrorCode::outOfRange), wholeListTooLarge},
        ListingCase{"OnePlanFiltered",
                    {2500, 0, 0},
                    R"({"plan_id":"plan-001"})",
                    code(ErrorCode::outOfRange),
                    "mrpGetRPRecords: the records of plan \"plan-001\" do not fit one answer (at "
                    "most 10485759 bytes)"},
        ListingCase{"SpreadWholeList",
                    {1000, 1000, 500},
                    "{}",
                    code(ErrorCode::outOfRange),
                    wholeListTooLarge},
        ListingCase{"SpreadFiltered",
                    {1000, 1000, 500},
                    R"({"plan_id":"plan-002"})",
                    0,
                    R"({"count":1000,"records":[{"description":"dddd)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Catches a configuration that is not replaced whole, a byte rate that does not drive the
// replay, or a record limit that is not enforced.
TEST(SimReplaySession, ConfigurationDrivesRateAndRecordLimit) {
    runSteps({
        {0ms, "mrpOpenReplay", R"({"plan_id":"plan-003"})", 0, status("playing", 0, "1")},
        {1000ms, "setConfig", R"({"service_name":"lab","byte_rate":1000,"max_records":1})", 0,
         R"({"byte_rate":1000,"max_records":1,"service_name":"lab"})"},
        {1000ms, "mrpGetRPFilePos", "{}", 0, pos(65536 + 1000)},
        {0ms, "setConfig", R"({"service_name":"lab2","max_records":1})",
         code(ErrorCode::missingField), "member \"byte_rate\" (an integer) is missing"},
        {0ms, "getConfig", "{}", 0, R"({"byte_rate":1000,"max_records":1,"service_name":"lab"})"},
        {0ms, "mrpAddRPRecord", R"({"record_id":"a","plan_id":"plan-001"})", 0,
         R"({"description":"","file":"/var/lib/sma/replay/a.rpf","file_size":8388608,)"
         R"("plan_id":"plan-001","record_id":"a"})"},
        {0ms, "mrpAddRPRecord", R"({"record_id":"b","plan_id":"plan-001"})",
         code(ErrorCode::outOfRange), "maximum of 1 records"},
    });
}

// Catches a position beyond 64 bits that the parser wraps to a small number and the replay then
// jumps to, instead of refusing it as out of range.
TEST(SimReplaySession, PositionBeyond64BitsIsOutOfRange) {
    runSteps({
        {0ms, "mrpOpenReplay", R"({"plan_id":"plan-003"})", 0, status("playing", 0, "1")},
        {0ms, "mrpSetRPFilePos", R"({"position":100})", 0, pos(100)},
        {0ms, "mrpSetRPFilePos", R"({"position":18446744073709551616})",
         code(ErrorCode::outOfRange),
         R"(mrpSetRPFilePos: member "position" must be between 0 and 4194304, not )"
         R"(18446744073709551616)"},
        {0ms, "mrpSetRPFilePos", R"({"position":18446744073709551717})",
         code(ErrorCode::outOfRange), "must be between 0 and 4194304, not 18446744073709551717"},
        {0ms, "mrpPauseReplay", "{}", 0, status("paused", 100, "1")},
    });
}

// Catches an answer that reads the clock twice, so that a position just set or a replay just
// opened is reported as already moved on.
TEST(SimReplaySession, EachCallSeesOneInstant) {
    ReplayService::TimePoint now{};
    ReplayService service([&now] { return now += 10ms; });
    EXPECT_EQ(0, service.call("mrpOpenReplay", R"({"plan_id":"plan-001"})").code);
    EXPECT_EQ(R"({"position":100})", service.call("mrpSetRPFilePos", R"({"position":100})").text);
    const std::string reopened = service.call("mrpOpenReplay", R"({"plan_id":"plan-001"})").text;
    EXPECT_NE(std::string::npos, reopened.find(R"("position":0,)")) << reopened;
}

// Catches data races and lost updates between threads that call the service at once.
TEST(SimReplayThreads, ConcurrentCallersAllGetAnswers) {
    ReplayService service;
    constexpr int threads = 8;
    constexpr int callsEach = 200;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&service, t] {
            for (int i = 0; i < callsEach; ++i) {
                const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
                service.call("mrpOpenReplay", R"({"plan_id":"plan-001"})");
                service.call("mrpSetRPSpeed", R"({"speed":4})");
                service.call("mrpGetRPFilePos", "{}");
                if (i < 10) {
                    EXPECT_EQ(0, service
                                     .call("mrpAddRPRecord",
                                           R"({"plan_id":"plan-002","record_id":")" + id + R"("})")
                                     .code);
                }
            }
        });
    }
    for (auto& thread : pool) {
        thread.join();
    }
    EXPECT_EQ(R"({"count":80,"records":[)",
              service.call("mrpGetRPRecords", R"({"plan_id":"plan-002"})").text.substr(0, 23));
}

}  // namespace
