#pragma once

// Every number of the hostile-clients run in one place: the shapes of the attacks, the pace of
// the normal client, how long the run waits for things, and the targets that --check holds the
// host to.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "rpc/link_times.h"

namespace kvz::abuse {

constexpr std::uint64_t kMiB = 1024 * 1024;

// Attack shapes.
constexpr std::size_t kDefaultConnections = 256;     // trickling, idle keep-alive
constexpr std::size_t kDefaultHeldRequests = 64;     // bodiless, absent-body, malformed length
constexpr std::size_t kDefaultSimConnections = 256;  // flood of the embedded simulator
constexpr std::size_t kDefaultHeldBodies = 128;      // bodies of 16 MiB less one byte, held
constexpr std::size_t kDefaultStalledSlots = 1100;   // more than the host's 1024 connections
constexpr std::size_t kDefaultSlowBodies = 1100;     // more than the host's 1024 connections
constexpr std::chrono::seconds kTrickleInterval{
    2};  // one byte of an unfinished head, per connection
constexpr std::uint64_t kAnnouncedBody = 16 * kMiB;  // Content-Length of the absent and held bodies
constexpr std::uint64_t kBigBody = 12 * kMiB;        // over the RPC link's 10,485,759-byte frames
constexpr std::chrono::milliseconds kBigBodyEvery{250};
// A slow body: a piece this often, about 1 KB/s, twice the host's minimum of 500 bytes/s.
constexpr std::size_t kSlowBodyPiece = 100;
constexpr std::chrono::milliseconds kSlowBodyEvery{100};
constexpr std::size_t kBigBodiesInFlight = 8;  // more due while these are unanswered: skipped
constexpr std::size_t kMqttCommands = 200;
constexpr std::size_t kMqttCommandBytes = 4 * kMiB;
constexpr std::size_t kSimDirectoryBytes = 4096;  // longest replay-file directory the service takes
constexpr std::size_t kSimCallsPerWrite = 256;    // calls in one block a non-reading caller sends

// Durations of one attack.
constexpr std::chrono::seconds kDefaultDuration{20};
constexpr std::chrono::seconds kShortDuration{3};

// The normal client: one call, a pause, the next call, on one keep-alive connection.
constexpr std::chrono::milliseconds kNormalCallPause{20};
// Twice the host's own call timeout.
constexpr std::chrono::seconds kNormalAnswerLimit =
    std::chrono::duration_cast<std::chrono::seconds>(2 * rpc::call_timeout);
constexpr std::size_t kWarmupCalls = 50;

// Waits of the run itself.
constexpr std::chrono::seconds kConnectLimit{5};  // a connect the host leaves unfinished fails
constexpr std::chrono::milliseconds kReopenPause{100};
constexpr std::chrono::seconds kRampLimit{5};          // for the attack's connections to open
constexpr std::chrono::seconds kMqttPublishLimit{60};  // for the flood to leave this process
constexpr std::chrono::seconds kSettleLimit{10};       // for descriptors and threads to come back
constexpr std::chrono::seconds kHostStartLimit{30};
constexpr std::chrono::milliseconds kPeakSampleEvery{50};

// Targets.
constexpr std::size_t kDescriptorSlack = 4;  // "about where they started"
constexpr std::size_t kThreadSlack = 4;
constexpr std::chrono::milliseconds kP99Target{100};
constexpr std::chrono::milliseconds kP99TargetTwoCores{250};
constexpr std::uint64_t kAbsentBodyGrowthLimit = 32 * kMiB;
constexpr std::uint64_t kMqttFloodPeakLimit = 200 * kMiB;
constexpr std::uint64_t kHeldBodiesPeakLimit = 400 * kMiB;
// Every call of a new client, on a connection of its own, while the slots or the body budget are
// under attack (not in the short run).
constexpr std::chrono::milliseconds kNewClientCallLimit{2000};
// Every call of a new client while slow bodies hold every connection slot.
constexpr std::chrono::milliseconds kSlowBodiesCallLimit{1000};

}  // namespace kvz::abuse
