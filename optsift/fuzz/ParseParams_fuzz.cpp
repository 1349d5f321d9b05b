// The parser driven by fuzzed command lines and fuzzed sequences of calls.
// The input is the command line, arguments separated by '\n', then a NUL,
// then the calls, two bytes each (operation, operand). Invariants: no crash;
// nothing but ParseParams::Error escapes; a call that raises it has written
// its report, one line "ParseParams: ..." per item, and a call that returns
// has written nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <optsift/ParseParams.h>

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

// Each line of `text` a report line; returns how many there are.
std::size_t ReportLines(std::string_view text) {
  std::size_t lines = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    Require(end != std::string_view::npos);
    Require(text.substr(0, end).rfind("ParseParams: ", 0) == 0);
    text.remove_prefix(end + 1);
    ++lines;
  }
  return lines;
}

// Lines that a report of `count` left-over arguments takes: five named, then
// one for the rest.
std::size_t LeftOverLines(std::size_t count) { return count <= 5 ? count : 6; }

std::size_t Unconsumed(const ParseParams::T& p, std::size_t end) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < end; ++i) n += p.parsed[i] ? 0 : 1;
  return n;
}

class Driver {
 public:
  explicit Driver(std::vector<std::string> args) : args_(std::move(args)) { start(); }

  void step(std::uint8_t op, std::uint8_t operand) {
    const std::size_t before = out_.str().size();
    std::size_t expectedLines = 1;
    bool raised = false;
    try {
      switch (op % 11) {
        case 0: p_.KeywordPresent(key(operand)); break;
        case 1: p_.GetKeyword(key(operand)); break;
        case 2: p_.GetNext(); break;
        case 3: p_.TestNext(key(operand)); break;
        case 4: p_.GetNextInt(-(operand * 1000), operand * 7); break;
        case 5: p_.GetNextReal(-static_cast<float>(operand), operand / 3.0f); break;
        case 6: p_.GetNextLongReal(-operand * 1e300, operand / 7.0); break;
        case 7: {
          std::size_t end = p_.arg.size();
          while (end > 0 && !p_.parsed[end - 1]) --end;
          expectedLines = LeftOverLines(Unconsumed(p_, end));
          p_.SkipParsed();
          break;
        }
        case 8:
          expectedLines = LeftOverLines(Unconsumed(p_, p_.arg.size()));
          finishing_ = true;
          p_.Finish();
          break;
        case 9: p_.next = 1 + operand % static_cast<std::uint32_t>(p_.arg.size()); break;
        case 10: p_.PrintError(key(operand)); break;
      }
    } catch (const ParseParams::Error&) {
      raised = true;
    }
    const std::string all = out_.str();
    const std::string_view written = std::string_view(all).substr(before);
    Require(ReportLines(written) == (raised ? expectedLines : 0));
    if (finishing_) {
      finishing_ = false;
      start();
    }
  }

 private:
  // Init reads this process's own command line; the fuzzed one replaces it.
  void start() {
    out_.str("");
    p_.Init(&out_);
    p_.arg = args_;
    p_.parsed.assign(args_.size(), false);
    p_.parsed[0] = true;
    p_.next = 1;
  }
  // A key: one of the arguments, or a text that may match none.
  std::string key(std::uint8_t operand) const {
    if (operand & 1) return args_[(operand >> 1) % args_.size()];
    return std::string(1, static_cast<char>('!' + (operand >> 1) % 90));
  }

  std::vector<std::string> args_;
  std::ostringstream out_;
  ParseParams::T p_;
  bool finishing_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view line = input.substr(0, split);
  const std::string_view calls = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  std::vector<std::string> args{"prog"};
  for (std::size_t start = 0; start <= line.size() && args.size() < 64;) {
    const std::size_t end = std::min(line.find('\n', start), line.size());
    args.emplace_back(line.substr(start, end - start));
    start = end + 1;
  }
  Driver driver(std::move(args));
  for (std::size_t i = 0; i + 1 < calls.size() && i < 256; i += 2) {
    driver.step(static_cast<std::uint8_t>(calls[i]), static_cast<std::uint8_t>(calls[i + 1]));
  }
  return 0;
}
