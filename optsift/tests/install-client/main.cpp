// Built against the installed library: parses its own command line (the
// program name alone) and derives from T, so that the exported classes, their
// tables and the exception's type are all reachable from outside.
#include <optsift/ParseParams.h>

#include <sstream>

namespace {

struct Counting : ParseParams::T {
  int reports = 0;
  [[noreturn]] void PrintError(std::string_view msg) override {
    ++reports;
    T::PrintError(msg);
  }
};

}  // namespace

int main() {
  std::ostringstream wr;
  Counting pp;
  pp.Init(&wr);
  if (pp.KeywordPresent("-x") || pp.TestNext("-x")) return 1;
  try {
    pp.GetKeyword("-x");
    return 1;
  } catch (const ParseParams::Error&) {
  }
  pp.Finish();
  return pp.reports == 1 && wr.str() == "ParseParams: keyword \"-x\" not found.\n" ? 0 : 1;
}
