// The RPC client under a mixture of small and long calls from many threads against a plain
// blocking echo server that closes the link now and then: outcomes only, never times.
#include <gtest/gtest.h>

#include <iostream>

#include "support/bounded_test.h"
#include "support/rpc_mixture.h"

namespace {

using kvz::test_support::rpc_mixture_options;
using kvz::test_support::run_rpc_mixture;

// Moving 1 to 9 MiB calls from 16 threads takes long on a loaded machine under a sanitizer.
class RpcMixture : public kvz::test_support::bounded_test {
  protected:
    RpcMixture() : bounded_test(std::chrono::seconds(150)) {}
};

// Catches an answer that is not its call's (a frame spliced into another on the wire, an answer
// handed to another caller, a body cut short and returned as a success), a frame that reaches the
// peer broken, and a client that does not come back after the peer's last close.
TEST_F(RpcMixture, EveryAnswerIsItsCallsAndEveryFrameArrivesWhole) {
    rpc_mixture_options options;
    options.duration = std::chrono::seconds(5);
    ::testing::internal::CaptureStdout();  // the client's line for each link failure
    const auto outcomes = run_rpc_mixture(options);
    ::testing::internal::GetCapturedStdout();
    outcomes.print(std::cerr);
    EXPECT_EQ(0u, outcomes.wrong) << outcomes.first_wrong;
    EXPECT_EQ(0u, outcomes.broken_frames);
    EXPECT_GT(outcomes.answered, 0u);
    EXPECT_GT(outcomes.closes, 0u);
    EXPECT_TRUE(outcomes.healed);
}

}  // namespace
