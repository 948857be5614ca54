// How the metrics tell failed calls apart by the exception the call threw. Most of these kinds
// derive from std::logic_error, so the order in which they are told apart matters.
#include <gtest/gtest.h>

#include <exception>
#include <future>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "pluginmrp/CallOutcome.h"
#include "pluginmrp/RpcClientNullError.h"

namespace {

using kvz::CallOutcome;

struct OutcomeCase {
    const char* name;
    std::exception_ptr failure;
    const char* label;
    friend void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }
};

const OutcomeCase kCases[] = {
    {"NoClient", std::make_exception_ptr(kvz::RpcClientNullError()), "link_down"},
    {"BrokenPromise", std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)),
     "link_down"},
    {"TooLarge", std::make_exception_ptr(std::length_error("call body too long")), "too_large"},
    {"Timeout", std::make_exception_ptr(std::out_of_range("timeout or deferred")), "timeout"},
    {"Undecodable",
     std::make_exception_ptr(std::invalid_argument("unpack failed: Args not match!")),
     "service_error"},
    {"ServerError", std::make_exception_ptr(std::logic_error("no such plan")), "service_error"},
    {"BodyNotRead", std::make_exception_ptr(std::logic_error("")), "service_error"},
    {"OutOfMemory", std::make_exception_ptr(std::bad_alloc()), "other"},
    {"SystemError",
     std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::io_error))),
     "other"},
    {"NotAStdException", std::make_exception_ptr(42), "other"},
    {"Nothing", std::exception_ptr(), "other"},
};

class FailedCallOutcome : public ::testing::TestWithParam<OutcomeCase> {};

// Catches a failure counted under another outcome, e.g. a timeout or a refused body taken for a
// service error because std::logic_error was tested first.
TEST_P(FailedCallOutcome, IsToldApartByItsException) {
    EXPECT_STREQ(GetParam().label,
                 kvz::callOutcomeLabel(kvz::failedCallOutcome(GetParam().failure)));
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedCallOutcome, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
