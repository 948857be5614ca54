// The simulator's sixteen operations as argument-to-answer tables, on a service in its starting
// state.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "sim/OperationError.h"
#include "sim/ReplayService.h"
#include "sim_replay_support.h"

namespace {

using kvz::sim::ErrorCode;
using kvz::sim::ReplayService;
using kvz::test_support::code;
using kvz::test_support::ManualClock;
using namespace std::chrono_literals;

// Sends one call to a newly built service for each table row and compares the answer's code and
// text with what the row expects. Two tables feed the same test body: one pairs operations with
// ordinary and faulty arguments, the other holds numbers too large for 64 bits or a double,
// together with near misses. Each run builds its own clock and service, so no state passes between
// rows and they can be added or reordered freely. Behaviour that needs an earlier call, such as
// pausing an open replay, cannot be written as a row.
struct CallCase {
    // The lambda that closes each table turns this into the last part of the test's name, so it
    // must be non-empty, unique within its table and free of spaces and punctuation such as
    // hyphens.
    const char* name;
    // Handed to the service exactly as spelled, and case matters: the row with "mrpopenreplay"
    // expects unknownOperation although "mrpOpenReplay" exists.
    const char* operation;
    // Raw argument text that the test does not parse, so a row can send broken JSON or nothing at
    // all. It is an owning string because some rows build it by concatenation, as DeeplyNested
    // does with 100000 opening and 100000 closing brackets; a pointer into such a temporary would
    // dangle.
    std::string argument;
    // Zero means success. The value also decides how the text is compared, so a row that changes
    // between success and failure usually needs a new expected text too.
    int code;
    // The exact result text on success; a part of the error message on failure.
    std::string expected;
    // GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
    // failure would show a dump of the struct's bytes instead of the row's name.
    friend void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }
};

// Empty because the test body creates everything it needs. The class name is what ties the test
// body to its tables: a further table that names this class runs through the same checks.
class SimFreshServiceCall : public ::testing::TestWithParam<CallCase> {};

// Catches wrong result shapes, wrong codes, and unclear or crashing handling of bad arguments on
// a service in its starting state.
TEST_P(SimFreshServiceCall, AnswersWithCodeAndText) {
    // GoogleTest owns the parameter for as long as the test runs, so a reference is enough and
    // spares copying arguments of 200000 characters.
    const CallCase& c = GetParam();
    // Must be declared before the service: the function that clock() returns captures this
    // object's address, and locals are destroyed in reverse order, so the clock outlives the
    // service that holds the function.
    ManualClock clock;
    // Nothing advances the clock, so a replay opened by the call has had no time to move. That is
    // why OpenPlan can expect exactly "position":0 however slowly the test runs.
    ReplayService service(clock.clock());
    const ReplayService::Reply reply = service.call(c.operation, c.argument);
    // An EXPECT rather than an ASSERT, so the text is still compared after a wrong code. Streaming
    // the reply's text shows the service's own explanation beside the two numbers.
    EXPECT_EQ(c.code, reply.code) << reply.text;
    // Branches on the expected code, not the received one, so a call that fails unexpectedly is
    // still held to the full success text.
    if (c.code == 0) {
        // Compares byte for byte, so member order and number format count as well as values: the
        // members are expected in alphabetical order, and a speed of one as 1, not 1.0.
        EXPECT_EQ(c.expected, reply.text);
    } else {
        // A substring match lets a row quote just the telling part of a message. An empty expected
        // text would match everything, so a failure row needs a real fragment.
        EXPECT_NE(std::string::npos, reply.text.find(c.expected)) << reply.text;
    }
}

// Used by both PlanList and PlanInfo, which holds a plan's entry in the list to the same bytes as
// its single lookup. The record count is 0 because no row adds a record before asking.
const std::string plan1 =
    R"({"file":"/var/lib/sma/replay/plan-001.rpf","file_size":8388608,"name":"Harbour patrol",)"
    R"("plan_id":"plan-001","record_count":0})";

// A member of the wrong type gets the same code as an absent one, missingField, while a value of
// the right type outside its limits gets outOfRange: file_size 1.5 is the former, 0 the latter.
// Limits are inclusive, so speed 16 passes and 16.5 does not. AddRecord omits file_size and
// expects 4194304, the size of plan-003. Members an operation does not use are ignored, so
// "plan-id" does no harm in SetDir but cannot stand in for "plan_id" in OpenNothing.
INSTANTIATE_TEST_SUITE_P(
    Operations, SimFreshServiceCall,
    ::testing::Values(
        CallCase{"GetDirDefault", "mrpGetRPFileDir", "{}", 0, R"({"dir":"/var/lib/sma/replay"})"},
        CallCase{"GetDirEmptyText", "mrpGetRPFileDir", "", 0, R"({"dir":"/var/lib/sma/replay"})"},
        CallCase{"SetDir", "mrpSetRPFileDir", R"({"dir":"/data/rp"})", 0, R"({"dir":"/data/rp"})"},
        CallCase{"SetDirIgnoresPlanIdMember", "mrpSetRPFileDir", R"({"dir":"/d","plan-id":"7"})", 0,
                 R"({"dir":"/d"})"},
        CallCase{"SetDirEmpty", "mrpSetRPFileDir", R"({"dir":""})", code(ErrorCode::outOfRange),
                 "mrpSetRPFileDir: member \"dir\" must be 1 to 4096 bytes long"},
        CallCase{"SetDirMissing", "mrpSetRPFileDir", "{}", code(ErrorCode::missingField),
                 "member \"dir\" (a string) is missing"},
        CallCase{"SetDirNumber", "mrpSetRPFileDir", R"({"dir":5})", code(ErrorCode::missingField),
                 "member \"dir\" must be a string, not a number"},
        CallCase{"SetDirNull", "mrpSetRPFileDir", R"({"dir":null})", code(ErrorCode::missingField),
                 "must be a string, not null"},
        CallCase{"NotJson", "mrpSetRPFileDir", R"({"dir":)", code(ErrorCode::invalidArgument),
                 "mrpSetRPFileDir: argument is not valid JSON"},
        CallCase{"TopLevelArray", "getConfig", "[1,2]", code(ErrorCode::invalidArgument),
                 "argument must be a JSON object, not an array"},
        CallCase{"TopLevelString", "getConfig", R"("x")", code(ErrorCode::invalidArgument),
                 "getConfig: argument is not valid JSON"},
        CallCase{"DeeplyNested", "getConfig",
                 R"({"a":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
                 code(ErrorCode::invalidArgument), "argument is not valid JSON"},
        CallCase{"UnknownOperation", "mrpopenreplay", "{}", code(ErrorCode::unknownOperation),
                 "unknown operation \"mrpopenreplay\""},
        CallCase{"PlanList", "mrpGetPlanList", "{}", 0,
                 R"({"count":3,"plans":[)" + plan1 +
                     R"(,{"file":"/var/lib/sma/replay/plan-002.rpf","file_size":12582912,)"
                     R"("name":"Coastal survey","plan_id":"plan-002","record_count":0},)"
                     R"({"file":"/var/lib/sma/replay/plan-003.rpf","file_size":4194304,)"
                     R"("name":"Night training flight","plan_id":"plan-003","record_count":0}]})"},
        CallCase{"PlanInfo", "mrpGetPlanInfo", R"({"plan_id":"plan-001"})", 0, plan1},
        CallCase{"PlanInfoUnknown", "mrpGetPlanInfo", R"({"plan_id":"plan-9"})",
                 code(ErrorCode::notFound), "no plan with plan_id \"plan-9\""},
        CallCase{"AddRecord", "mrpAddRPRecord",
                 R"({"record_id":"r1","plan_id":"plan-003","description":"first"})", 0,
                 R"({"description":"first","file":"/var/lib/sma/replay/r1.rpf",)"
                 R"("file_size":4194304,"plan_id":"plan-003","record_id":"r1"})"},
        CallCase{"AddRecordWithSize", "mrpAddRPRecord",
                 R"({"record_id":"r1","plan_id":"plan-003","file_size":1000})", 0,
                 R"({"description":"","file":"/var/lib/sma/replay/r1.rpf",)"
                 R"("file_size":1000,"plan_id":"plan-003","record_id":"r1"})"},
        CallCase{"AddRecordUnknownPlan", "mrpAddRPRecord", R"({"record_id":"r1","plan_id":"nope"})",
                 code(ErrorCode::notFound), "no plan with plan_id \"nope\""},
        CallCase{"AddRecordSlashInId", "mrpAddRPRecord",
                 R"({"record_id":"../x","plan_id":"plan-001"})", code(ErrorCode::outOfRange),
                 "member \"record_id\" may hold only"},
        CallCase{"AddRecordSizeZero", "mrpAddRPRecord",
                 R"({"record_id":"r","plan_id":"plan-001","file_size":0})",
                 code(ErrorCode::outOfRange), "member \"file_size\" must be between 1 and"},
        CallCase{"AddRecordSizeFraction", "mrpAddRPRecord",
                 R"({"record_id":"r","plan_id":"plan-001","file_size":1.5})",
                 code(ErrorCode::missingField), "member \"file_size\" must be an integer"},
        CallCase{"AddRecordSizeHuge", "mrpAddRPRecord",
                 R"({"record_id":"r","plan_id":"plan-001","file_size":18446744073709551615})",
                 code(ErrorCode::outOfRange), "member \"file_size\" must be between 1 and"},
        CallCase{"RecordsEmpty", "mrpGetRPRecords", "{}", 0, R"({"count":0,"records":[]})"},
        CallCase{"RecordsUnknownPlan", "mrpGetRPRecords", R"({"plan_id":"x"})",
                 code(ErrorCode::notFound), "no plan with plan_id \"x\""},
        CallCase{"OpenPlan", "mrpOpenReplay", R"({"plan_id":"plan-002"})", 0,
                 R"({"file":"/var/lib/sma/replay/plan-002.rpf","file_size":12582912,)"
                 R"("plan_id":"plan-002","position":0,"record_id":"","speed":1,)"
                 R"("state":"playing"})"},
        CallCase{"OpenNothing", "mrpOpenReplay", R"({"plan-id":"plan-002"})",
                 code(ErrorCode::missingField), "\"plan_id\" or \"record_id\""},
        CallCase{"OpenBoth", "mrpOpenReplay", R"({"plan_id":"plan-001","record_id":"r"})",
                 code(ErrorCode::invalidArgument), "not both"},
        CallCase{"OpenUnknownRecord", "mrpOpenReplay", R"({"record_id":"r"})",
                 code(ErrorCode::notFound), "no record with record_id \"r\""},
        CallCase{"PauseNothingOpen", "mrpPauseReplay", "{}", code(ErrorCode::wrongState),
                 "mrpPauseReplay: no replay is open"},
        CallCase{"StopNothingOpen", "mrpStopReplay", "{}", code(ErrorCode::wrongState),
                 "no replay is open"},
        CallCase{"SizeNothingOpen", "mrpGetRPFileSize", "{}", code(ErrorCode::wrongState),
                 "no replay is open"},
        CallCase{"PosNothingOpen", "mrpGetRPFilePos", "{}", code(ErrorCode::wrongState),
                 "no replay is open"},
        CallCase{"SetPosNothingOpen", "mrpSetRPFilePos", R"({"position":0})",
                 code(ErrorCode::wrongState), "no replay is open"},
        CallCase{"SpeedDefault", "mrpGetRPSpeed", "{}", 0, R"({"speed":1})"},
        CallCase{"SetSpeed", "mrpSetRPSpeed", R"({"speed":0.5})", 0, R"({"speed":0.5})"},
        CallCase{"SetSpeedInteger", "mrpSetRPSpeed", R"({"speed":16})", 0, R"({"speed":16})"},
        CallCase{"SetSpeedTooHigh", "mrpSetRPSpeed", R"({"speed":16.5})",
                 code(ErrorCode::outOfRange),
                 "member \"speed\" must be between 0.125 and 16, not 16.5"},
        CallCase{"SetSpeedZero", "mrpSetRPSpeed", R"({"speed":0})", code(ErrorCode::outOfRange),
                 "must be between 0.125 and 16"},
        CallCase{"SetSpeedNegative", "mrpSetRPSpeed", R"({"speed":-1})",
                 code(ErrorCode::outOfRange), "must be between 0.125 and 16"},
        CallCase{"SetSpeedBoolean", "mrpSetRPSpeed", R"({"speed":true})",
                 code(ErrorCode::missingField), "must be a number, not a boolean"},
        CallCase{"SetSpeedString", "mrpSetRPSpeed", R"({"speed":"2"})",
                 code(ErrorCode::missingField), "must be a number, not a string"},
        CallCase{"GetConfig", "getConfig", R"({"plan-id":"1"})", 0,
                 R"({"byte_rate":65536,"max_records":1000,"service_name":"sma-sim"})"},
        CallCase{"SetConfig", "setConfig",
                 R"({"service_name":"lab","byte_rate":1000,"max_records":5,"plan-id":""})", 0,
                 R"({"byte_rate":1000,"max_records":5,"service_name":"lab"})"},
        CallCase{"SetConfigPartial", "setConfig", R"({"byte_rate":1000})",
                 code(ErrorCode::missingField), "member \"service_name\" (a string) is missing"},
        CallCase{"SetConfigRateZero", "setConfig",
                 R"({"service_name":"lab","byte_rate":0,"max_records":5})",
                 code(ErrorCode::outOfRange), "member \"byte_rate\" must be between 1 and"}),
    [](const auto& info) { return std::string(info.param.name); });

// Takes the size as text because the values under test, such as thirty digits or 1e400, fit no
// built-in integer type and must reach the parser digit for digit.
const std::string recordOf(const std::string& size) {
    // The size goes in without quotes, so "1e400" becomes the JSON number in "file_size":1e400 and
    // not a string. The record id and plan are valid, which leaves the size as the sole reason for
    // a refusal.
    return R"({"record_id":"r","plan_id":"plan-001","file_size":)" + size + "}";
}

// Ends just before the offending value so that each row appends the number as the message must
// show it. With 2^64 sent, a parser that wrapped it would report "not 0" and fail the match. The
// upper limit is 2^40. ShownCut expects 100 digits to be shortened to 37 digits and three dots, 40
// characters in all.
const std::string sizeRule = R"(member "file_size" must be between 1 and 1099511627776, not )";

// Numbers that the JSON parser cannot hold must be out of range for the member that holds them,
// not "not JSON", and never read as some other number (2^64 would read as 0).
INSTANTIATE_TEST_SUITE_P(
    LargeNumbers, SimFreshServiceCall,
    ::testing::Values(
        CallCase{"TwoToThe64", "mrpAddRPRecord", recordOf("18446744073709551616"),
                 code(ErrorCode::outOfRange), sizeRule + "18446744073709551616"},
        CallCase{"TwoToThe64PlusOne", "mrpAddRPRecord", recordOf("18446744073709551617"),
                 code(ErrorCode::outOfRange), sizeRule + "18446744073709551617"},
        CallCase{"ThirtyDigits", "mrpAddRPRecord", recordOf("123456789012345678901234567890"),
                 code(ErrorCode::outOfRange), sizeRule + "123456789012345678901234567890"},
        CallCase{"BelowSigned64", "mrpAddRPRecord", recordOf("-9223372036854775809"),
                 code(ErrorCode::outOfRange), sizeRule + "-9223372036854775809"},
        CallCase{"ExponentBeyondDoubleForInteger", "mrpAddRPRecord", recordOf("1e400"),
                 code(ErrorCode::missingField),
                 R"(member "file_size" must be an integer, not a number)"},
        CallCase{"ShownCut", "mrpAddRPRecord", recordOf(std::string(100, '7')),
                 code(ErrorCode::outOfRange), sizeRule + std::string(37, '7') + "..."},
        CallCase{"ExponentBeyondDouble", "mrpSetRPSpeed", R"({"speed":-1E+400})",
                 code(ErrorCode::outOfRange),
                 R"(mrpSetRPSpeed: member "speed" must be between 0.125 and 16, not -1E+400)"},
        CallCase{"IntegerBeyond64ForNumber", "mrpSetRPSpeed", R"({"speed":36893488147419103232})",
                 code(ErrorCode::outOfRange), "and 16, not 36893488147419103232"},
        CallCase{"EscapedMemberName", "mrpAddRPRecord",
                 R"({"record_id":"r","plan_id":"plan-001","file\u005fsize":18446744073709551616})",
                 code(ErrorCode::outOfRange), sizeRule + "18446744073709551616"},
        CallCase{"LastOfTwoMembersWins", "mrpAddRPRecord",
                 R"({"record_id":"r","plan_id":"plan-001","file_size":1e999,"file_size":5})", 0,
                 R"({"description":"","file":"/var/lib/sma/replay/r.rpf","file_size":5,)"
                 R"("plan_id":"plan-001","record_id":"r"})"},
        CallCase{"InUnusedMembers", "mrpSetRPFileDir",
                 R"({"n":1e400,"dir":"/d","m":[18446744073709551616,{"k":-1e999}]})", 0,
                 R"({"dir":"/d"})"},
        CallCase{"InsideAString", "mrpSetRPFileDir", R"({"dir":"18446744073709551616\"1e400"})", 0,
                 R"({"dir":"18446744073709551616\"1e400"})"},
        CallCase{"ForATextMember", "mrpSetRPFileDir", R"({"dir":18446744073709551616})",
                 code(ErrorCode::missingField), R"(member "dir" must be a string, not a number)"},
        CallCase{"MalformedNumberStaysNotJson", "mrpSetRPSpeed", R"({"speed":1.})",
                 code(ErrorCode::invalidArgument), "mrpSetRPSpeed: argument is not valid JSON"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
