// The cost of the algebras' operations through the virtual interface, against
// a lookup in a table of one's own, one operation at a time and in a
// Floyd-Warshall-style closure of a 512-vertex matrix. Counters give
// seconds per operation ("per_op").
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "digraph/NullEdgeType.h"
#include "digraph/POEdgeType.h"

namespace {

constexpr std::size_t kBatch = 4096;

benchmark::Counter PerOp(double opsPerIteration) {
  return benchmark::Counter(opsPerIteration,
                            benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The algebra through its interface; laundering the pointer hides the
// dynamic type, so that every call is a virtual call.
template <class Csr, class Derived>
const Csr& Opaque(Derived* instance) {
  const Csr* csr = instance;
  benchmark::DoNotOptimize(csr);
  return *csr;
}

template <class Value>
std::vector<Value> RandomValues(std::size_t n, unsigned count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<unsigned> pick(0, count - 1);
  std::vector<Value> values(n);
  for (Value& v : values) v = static_cast<Value>(pick(random));
  return values;
}

// A copy of the partial-order tables, for the direct lookup to compare with.
constexpr std::uint8_t kPoPlus[25] = {0, 0, 4, 0, 4, 0, 1, 2, 1, 4, 4, 2, 2, 2, 4, 0, 1, 2, 3, 4, 4, 4, 4, 4, 4};
constexpr std::uint8_t kPoTimes[25] = {0, 0, 0, 3, 4, 0, 1, 1, 3, 4, 0, 1, 2, 3, 4, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4};
constexpr std::uint8_t kPoClosure[5] = {4, 2, 2, 2, 4};

// The partial-order algebra as plain inline lookups, with the same interface.
struct DirectPO {
  using EdgeValue = POEdgeType::EdgeValue;
  static EdgeValue plus(EdgeValue a, EdgeValue b) {
    return EdgeValue{kPoPlus[5 * unsigned(a) + unsigned(b)]};
  }
  static EdgeValue times(EdgeValue a, EdgeValue b) {
    return EdgeValue{kPoTimes[5 * unsigned(a) + unsigned(b)]};
  }
  static EdgeValue closure(EdgeValue a) { return EdgeValue{kPoClosure[unsigned(a)]}; }
};

// --- one operation at a time, over a batch of independent operands ---------

enum class Op { Plus, Times, Closure };

template <class Algebra, class Value>
void RunOps(benchmark::State& state, const Algebra& algebra, Op op, unsigned count) {
  const auto as = RandomValues<Value>(kBatch, count, 1);
  const auto bs = RandomValues<Value>(kBatch, count, 2);
  std::vector<Value> out(kBatch);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      switch (op) {
        case Op::Plus: out[i] = algebra.plus(as[i], bs[i]); break;
        case Op::Times: out[i] = algebra.times(as[i], bs[i]); break;
        case Op::Closure: out[i] = algebra.closure(as[i]); break;
      }
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["per_op"] = PerOp(kBatch);
}

template <Op op>
void BM_NullVirtual(benchmark::State& state) {
  RunOps<NullEdgeType::CSR, NullEdgeType::EdgeValue>(
      state, Opaque<NullEdgeType::CSR>(NullEdgeType::cyclesOK), op, 3);
}

template <Op op>
void BM_POVirtual(benchmark::State& state) {
  RunOps<POEdgeType::CSRPublic, POEdgeType::EdgeValue>(
      state, Opaque<POEdgeType::CSRPublic>(POEdgeType::csr), op, 5);
}

template <Op op>
void BM_PODirectTable(benchmark::State& state) {
  RunOps<DirectPO, POEdgeType::EdgeValue>(state, DirectPO{}, op, 5);
}

BENCHMARK(BM_NullVirtual<Op::Plus>);
BENCHMARK(BM_NullVirtual<Op::Times>);
BENCHMARK(BM_NullVirtual<Op::Closure>);
BENCHMARK(BM_POVirtual<Op::Plus>);
BENCHMARK(BM_POVirtual<Op::Times>);
BENCHMARK(BM_POVirtual<Op::Closure>);
BENCHMARK(BM_PODirectTable<Op::Plus>);
BENCHMARK(BM_PODirectTable<Op::Times>);
BENCHMARK(BM_PODirectTable<Op::Closure>);

// --- Floyd-Warshall-style closure of an n x n matrix --------------------------

constexpr std::size_t kVertices = 512;

// After step k, d[i][j] joins every path from i to j whose inner vertices lie
// below k + 1, the loops at k taken any number of times.
template <class Algebra, class Value>
void Close(const Algebra& algebra, std::vector<Value>& d, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    const Value loops = algebra.closure(d[k * n + k]);
    const Value* const rowK = &d[k * n];
    for (std::size_t i = 0; i < n; ++i) {
      Value* const rowI = &d[i * n];
      const Value toK = algebra.times(rowI[k], loops);
      for (std::size_t j = 0; j < n; ++j) rowI[j] = algebra.plus(rowI[j], algebra.times(toK, rowK[j]));
    }
  }
}

// A sparse random graph: about four edges per vertex carry `edges`' values,
// the rest hold `zero`.
template <class Value>
std::vector<Value> SparseGraph(std::size_t n, Value zero, std::vector<Value> edges) {
  std::mt19937 random(42);
  std::uniform_int_distribution<std::size_t> pickVertex(0, n - 1), pickValue(0, edges.size() - 1);
  std::vector<Value> d(n * n, zero);
  for (std::size_t e = 0; e < 4 * n; ++e) d[pickVertex(random) * n + pickVertex(random)] = edges[pickValue(random)];
  return d;
}

template <class Algebra, class Value>
void RunClosure(benchmark::State& state, const Algebra& algebra, const std::vector<Value>& graph) {
  std::vector<Value> d;
  for (auto _ : state) {
    d = graph;
    Close(algebra, d, kVertices);
    benchmark::DoNotOptimize(d.data());
    benchmark::ClobberMemory();
  }
  const double n = kVertices;
  state.counters["per_op"] = PerOp(2 * n * n * n);
}

void BM_ClosureNullCyclesOK(benchmark::State& state) {
  using NullEdgeType::EdgeValue;
  const auto graph = SparseGraph(kVertices, EdgeValue::Unconnected, {EdgeValue::Connected});
  RunClosure(state, Opaque<NullEdgeType::CSR>(NullEdgeType::cyclesOK), graph);
}

void BM_ClosureNullNoCycles(benchmark::State& state) {
  using NullEdgeType::EdgeValue;
  const auto graph = SparseGraph(kVertices, EdgeValue::Unconnected, {EdgeValue::Connected});
  RunClosure(state, Opaque<NullEdgeType::CSR>(NullEdgeType::noCycles), graph);
}

std::vector<POEdgeType::EdgeValue> POGraph() {
  using POEdgeType::EdgeValue;
  return SparseGraph(kVertices, EdgeValue::Unrelated,
                     {EdgeValue::Less, EdgeValue::LessOrEqual, EdgeValue::LessOrEqual, EdgeValue::Equal});
}

void BM_ClosurePOVirtual(benchmark::State& state) {
  RunClosure(state, Opaque<POEdgeType::CSRPublic>(POEdgeType::csr), POGraph());
}

void BM_ClosurePODirectTable(benchmark::State& state) { RunClosure(state, DirectPO{}, POGraph()); }

BENCHMARK(BM_ClosureNullCyclesOK)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClosureNullNoCycles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClosurePOVirtual)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClosurePODirectTable)->Unit(benchmark::kMillisecond);

}  // namespace
