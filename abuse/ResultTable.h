#pragma once

#include <cstdio>
#include <vector>

#include "abuse/AttackResult.h"

namespace kvz::abuse {

// Prints the results of a run: one table row per attack (the normal client's calls and
// latencies, the host's memory, threads and descriptors), then what each attack's connections
// saw and every target that was missed. Any thread; writes to the given stream.
void printResultTable(const std::vector<AttackResult>& results, std::FILE* out);

}  // namespace kvz::abuse
