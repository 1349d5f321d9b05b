// What the benchmark's phases share: statistics over samples, progress lines,
// and how its children are started.
#pragma once

#include <string>
#include <vector>

#include "Processes.h"

namespace bench {

// The sample at quantile `q` (0 to 1) of `values`, nearest rank; NaN when empty.
double Percentile(std::vector<double> values, double q);
double Median(std::vector<double> values);
double Max(const std::vector<double>& values);  // NaN when empty

// A line on standard error, so that the table on standard output stays whole.
void Progress(const std::string& text);

// The path of this program, to start itself in a worker mode.
std::string SelfPath();

// The benchmark's children read their commands on a pipe, write their errors
// where the benchmark writes its own, and stay in its process group, so that
// a terminal's ^C ends them with it.
monregd_testing::ChildOptions Commanded();

}  // namespace bench
