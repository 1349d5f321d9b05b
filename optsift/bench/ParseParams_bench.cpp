// The parser over a command line of 1,000 arguments: 100 keywords, each with
// a numeric value (50 integers, 50 reals), then 800 positional arguments.
//
// The parser reads the process's own command line, so the program starts
// itself again with those arguments; its own benchmark flags travel in the
// environment, so the parser sees exactly the 1,000 arguments.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <optsift/ParseParams.h>

#include "AllocationCount.h"
#include "ExecPointers.h"

using optsift_testing::AllocationCount;

namespace {

constexpr int kKeywords = 100;
constexpr int kPositional = 800;
constexpr const char* kFlagsVariable = "OPTSIFT_BENCH_FLAGS";
constexpr char kFlagSeparator = '\x1f';

std::string Keyword(int k) { return "-option" + std::to_string(k); }

// The order in which the parse asks for the keywords: a fixed permutation, so
// that look-ups scan varying distances.
std::vector<std::string> LookupOrder() {
  std::vector<std::string> keys;
  for (int i = 0; i < kKeywords; ++i) keys.push_back(Keyword((i * 37) % kKeywords));
  return keys;
}

std::vector<std::string> CommandLine(const char* program) {
  std::vector<std::string> args = {program};
  for (int k = 0; k < kKeywords; ++k) {
    args.push_back(Keyword(k));
    args.push_back(k % 2 == 0 ? std::to_string(k * 1000 - 7) : std::to_string(k) + ".125e-2");
  }
  for (int i = 0; i < kPositional; ++i) args.push_back("input-file-" + std::to_string(i) + ".dat");
  return args;
}

// The whole parse of the usual client: keywords with values, SkipParsed, the
// positional arguments, Finish.
void BM_ParseCommandLine(benchmark::State& state) {
  const std::vector<std::string> keys = LookupOrder();
  ParseParams::T pp;
  std::int64_t sum = 0;
  for (auto _ : state) {
    pp.Init(nullptr);
    for (int i = 0; i < kKeywords; ++i) {
      pp.GetKeyword(keys[i]);
      if ((i * 37) % kKeywords % 2 == 0) {
        sum += pp.GetNextInt(-1000000, 1000000);
      } else {
        sum += static_cast<std::int64_t>(pp.GetNextLongReal(0.0, 10.0));
      }
    }
    pp.SkipParsed();
    for (int i = 0; i < kPositional; ++i) sum += static_cast<std::int64_t>(pp.GetNext().size());
    pp.Finish();
  }
  benchmark::DoNotOptimize(sum);
  // Init, 100 look-ups, 100 numbers, SkipParsed, 800 positional, Finish.
  state.SetItemsProcessed(state.iterations() * (1 + kKeywords + kKeywords + 1 + kPositional + 1));
}
BENCHMARK(BM_ParseCommandLine);

// The 100 look-ups of the parse alone, on an initialised parser; clearing
// their flags again for the next round costs a bit write per look-up.
void BM_KeywordLookups(benchmark::State& state) {
  const std::vector<std::string> keys = LookupOrder();
  ParseParams::T pp;
  pp.Init(nullptr);
  auto lookUpAll = [&] {
    for (const std::string& key : keys) benchmark::DoNotOptimize(pp.KeywordPresent(key));
    for (int k = 0; k < kKeywords; ++k) pp.parsed[static_cast<std::size_t>(2 * k + 1)] = false;
  };
  // One pass outside the timing counts the allocations of the look-ups alone.
  const std::size_t before = AllocationCount();
  lookUpAll();
  state.counters["allocs/lookup"] = static_cast<double>(AllocationCount() - before) / kKeywords;
  for (auto _ : state) lookUpAll();
  state.SetItemsProcessed(state.iterations() * kKeywords);
}
BENCHMARK(BM_KeywordLookups);

// A look-up that finds nothing scans all 1,000 arguments: the worst case.
void BM_KeywordMiss(benchmark::State& state) {
  ParseParams::T pp;
  pp.Init(nullptr);
  const std::string key = "--no-such-option";
  const std::size_t before = AllocationCount();
  benchmark::DoNotOptimize(pp.KeywordPresent(key));
  state.counters["allocs/lookup"] = static_cast<double>(AllocationCount() - before);
  for (auto _ : state) benchmark::DoNotOptimize(pp.KeywordPresent(key));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeywordMiss);

// One numeric argument: the cursor is put back on it each time.
template <bool Integer>
void BM_NumericArgument(benchmark::State& state) {
  ParseParams::T pp;
  pp.Init(nullptr);
  const std::uint32_t at = Integer ? 2 : 4;  // "-7" and "1.125e-2"
  double sum = 0;
  for (auto _ : state) {
    pp.next = at;
    pp.parsed[at] = false;
    sum += Integer ? pp.GetNextInt(-100, 100) : pp.GetNextLongReal(0.0, 1.0);
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NumericArgument<true>)->Name("BM_GetNextInt");
BENCHMARK(BM_NumericArgument<false>)->Name("BM_GetNextLongReal");

}  // namespace

int main(int argc, char** argv) {
  const char* flags = std::getenv(kFlagsVariable);
  if (flags == nullptr) {
    // First start: pass the flags on in the environment and start again with
    // the benchmark's command line.
    std::string joined;
    for (int i = 1; i < argc; ++i) (joined += argv[i]) += kFlagSeparator;
    setenv(kFlagsVariable, joined.c_str(), 1);
    std::vector<std::string> args = CommandLine(argv[0]);
    std::vector<char*> p = optsift_testing::ExecPointers(args);
    execv("/proc/self/exe", p.data());
    std::perror("execv");
    return 1;
  }
  std::vector<std::string> benchArgs = {argv[0]};
  for (std::string_view rest = flags; !rest.empty();) {
    const std::size_t end = rest.find(kFlagSeparator);
    benchArgs.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  std::vector<char*> p = optsift_testing::ExecPointers(benchArgs);
  int benchArgc = static_cast<int>(benchArgs.size());
  benchmark::Initialize(&benchArgc, p.data());
  if (benchmark::ReportUnrecognizedArguments(benchArgc, p.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
