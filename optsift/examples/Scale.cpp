// An example client of ParseParams: a command line of the form
//
//   scale [-v] [-q quality] [-s factor] input output
//
// Options come first, in any order; SkipParsed then checks that nothing was
// left between them and puts the cursor behind the last one, and the
// positional arguments follow. Finish reports anything left over.
#include <cstdint>
#include <iostream>
#include <string>

#include <optsift/ParseParams.h>

namespace {

struct Options {
  bool verbose = false;
  std::int32_t quality = 90;
  double factor = 1.0;
  std::string input;
  std::string output;
};

Options Parse(ParseParams::T& pp) {
  Options o;
  pp.Init(&std::cerr);
  o.verbose = pp.KeywordPresent("-v");
  if (pp.KeywordPresent("-q")) o.quality = pp.GetNextInt(1, 100);
  if (pp.KeywordPresent("-s")) o.factor = pp.GetNextLongReal(0.01, 100.0);
  pp.SkipParsed();
  o.input = pp.GetNext();
  o.output = pp.GetNext();
  pp.Finish();
  return o;
}

}  // namespace

int main() {
  ParseParams::T pp;
  Options o;
  try {
    o = Parse(pp);
  } catch (const ParseParams::Error&) {
    // The parser has already said what is wrong.
    std::cerr << "usage: scale [-v] [-q quality] [-s factor] input output\n";
    return 2;
  }
  std::cout << "scale " << o.input << " to " << o.output << " by " << o.factor << " at quality "
            << o.quality << (o.verbose ? " (verbose)" : "") << "\n";
  return 0;
}
