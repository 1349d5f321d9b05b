// `monreg fleet ...`: the fleet's catalogue (monreg::Catalogue) from the
// command line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace monreg::cli {

// The text of `monreg help fleet` and `monreg fleet --help`, which the
// monreg(1) manual holds word for word.
std::string_view FleetHelp();

// Runs `monreg fleet ARGS`; returns the exit status.
int Fleet(const std::vector<std::string>& args);

}  // namespace monreg::cli
