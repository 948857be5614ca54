#include "version/ProgramVersion.h"

#include "version/BuildDescription.h"

namespace kvz {

std::string programVersion(const std::string& program) {
    std::string line = program + " " + MRP_PROGRAM_VERSION;
    const std::string description = MRP_GIT_DESCRIPTION;
    if (!description.empty()) {
        line += " (git " + description + ")";
    }
    return line;
}

std::string projectVersion() {
    return MRP_PROGRAM_VERSION;
}

std::string buildCommit() {
    return MRP_GIT_DESCRIPTION;
}

}  // namespace kvz
