#pragma once

#include <cstdint>
#include <string>

namespace kvz::sim {

// A mission plan known to the service; its replay file holds the recorded mission.
struct PlanInfo {
    std::string planId;
    std::string name;
    std::string fileName;  // inside the replay-file directory
    std::uint64_t fileSize = 0;
};

// A replay record: a recording of a plan, added by a client and replayable on its own.
struct ReplayRecord {
    std::string recordId;
    std::string planId;
    std::string description;
    std::uint64_t fileSize = 0;
};

// What a replay plays: a plan's file or a record's file.
struct ReplaySource {
    std::string planId;
    std::string recordId;  // empty for a plan's own file
    std::string file;      // full path, as the directory stood when the replay was opened
    std::uint64_t fileSize = 0;
};

}  // namespace kvz::sim
