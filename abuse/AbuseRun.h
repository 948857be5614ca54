#pragma once

#include <string>
#include <vector>

#include "abuse/AbuseOptions.h"
#include "abuse/AttackResult.h"

namespace kvz::abuse {

// A whole run of mrp-abuse: one attack after another, each against a fresh host, then the table.
// The hosts' logs go to a work folder that is removed when every target was met (unless the logs
// are to be kept).
//
// Runs on the caller's thread. run() returns the exit code: 0, or 1 when a target was missed and
// the options ask for a check.
class AbuseRun {
  public:
    explicit AbuseRun(AbuseOptions options);
    AbuseRun(const AbuseRun&) = delete;
    AbuseRun& operator=(const AbuseRun&) = delete;

    int run();

  private:
    void printHeader() const;

    AbuseOptions m_options;
    std::string m_workDir;
};

}  // namespace kvz::abuse
