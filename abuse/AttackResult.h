#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "abuse/NormalClient.h"
#include "abuse/ProcessFigures.h"

namespace kvz::abuse {

// What one attack did to the host, as the table shows it. Plain data.
struct AttackResult {
    std::string name;
    NormalClient::Figures normal;
    ProcessFigures before;
    ProcessFigures after;
    std::uint64_t peakRss = 0;
    std::vector<std::string> details;  // what the attack's connections saw
    std::vector<std::string> missed;   // targets the host missed
};

}  // namespace kvz::abuse
