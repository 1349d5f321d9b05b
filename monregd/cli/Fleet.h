// `monreg fleet ...`: the fleet's catalogue (monreg::Catalogue) from the
// command line.
#pragma once

#include <string>
#include <vector>

namespace monreg::cli {

// Runs `monreg fleet ARGS`; returns the exit status.
int Fleet(const std::vector<std::string>& args);

}  // namespace monreg::cli
