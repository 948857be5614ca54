#pragma once

#include <vector>

#include "abuse/AbuseOptions.h"
#include "abuse/Attack.h"

namespace kvz::abuse {

// The attacks of a run, in the order they run, sized by the options. Pure; any thread.
std::vector<Attack> attackCatalog(const AbuseOptions& options);

}  // namespace kvz::abuse
