#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "support/tcp_listener.h"

namespace kvz::fuzz {

// An RPC server on 127.0.0.1 that answers every call at once, in the way the harness chose for
// the current execution: echoing the argument, refusing with a server error, with a body that
// does not decode, or with a fixed result text. Heartbeats get no answer. Serves one connection at
// a time, which is all one rpc_client opens.
//
// Runs on a thread of its own for the life of the process (never destroyed, so no execution races
// its teardown). set_answer may be called from any thread. Nothing throws after construction.
class answer_server {
  public:
    enum class answer { echo, refuse, undecodable, fixed_text };

    answer_server();
    answer_server(const answer_server&) = delete;
    answer_server& operator=(const answer_server&) = delete;

    std::uint16_t port() const { return listener_.port(); }

    void set_answer(answer kind, std::string text = {});

    // The text with which `refuse` answers.
    static constexpr const char* refusal = "refused by the fuzzing server";

  private:
    void run();
    void serve(tcp_stream& connection);
    std::string answer_body(const char* body, std::size_t size);

    tcp_listener listener_;
    std::mutex mutex_;
    answer kind_ = answer::echo;
    std::string text_;
    std::thread thread_;
};

}  // namespace kvz::fuzz
