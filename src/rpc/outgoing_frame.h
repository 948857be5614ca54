#pragma once

#include <msgpack.hpp>

#include <cstdint>

#include "rpc/frame_header.h"

namespace kvz::rpc {

// One frame waiting in the send queue or being written: the header fields and the packed body,
// which the frame owns (moved in from the packer, never copied) until it leaves the queue or its
// write completes. Plain data; used by whichever thread holds it.
struct outgoing_frame {
    std::uint64_t call_id = 0;  // 0 for heartbeats
    std::uint8_t frame_type = frame_type_call;
    msgpack::sbuffer body{0};  // may be empty (heartbeat); sbuffer{0} allocates nothing
    std::uint32_t function_id = 0;

    bool is_heartbeat() const { return call_id == 0; }
};

}  // namespace kvz::rpc
