#pragma once

#include <mutex>
#include <string>

#include "support/rpc_test_server.h"

namespace kvz::fuzz {

// How the fuzzers' RPC server answers each call, chosen by the harness for the current execution:
// echoing the argument, refusing with a server error, with a body that does not decode, or with a
// fixed result text. Heartbeats get no answer. handler() is what the test server runs for every
// frame; it answers at once, on the connection the call came in on.
//
// set_answer may be called from any thread, the handler runs on the server's thread. Nothing
// throws.
class fuzz_answers {
  public:
    enum class answer { echo, refuse, undecodable, fixed_text };

    void set_answer(answer kind, std::string text = {});

    test_support::rpc_test_server::frame_handler handler();

    // The text with which `refuse` answers.
    static constexpr const char* refusal = "refused by the fuzzing server";

  private:
    void respond(test_support::rpc_test_server& server,
                 const test_support::rpc_test_server::frame& call);

    std::mutex mutex_;
    answer kind_ = answer::echo;
    std::string text_;
};

}  // namespace kvz::fuzz
