// The argument and environment arrays that execv and posix_spawn take, made
// from strings, for the tests and the benchmark that start programs.
#pragma once

#include <string>
#include <vector>

namespace optsift_testing {

// A pointer to each text, then a null pointer. The pointers are into `texts`,
// which must outlive them unchanged.
inline std::vector<char*> ExecPointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace optsift_testing
