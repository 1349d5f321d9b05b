/*
 * Checks the partial-order algebra against a second, ordinal-coded copy of its tables, then
 * through named examples, the laws shared with the other algebra, and the ways it departs from a
 * semiring. Most tests reach the ready instance through `Algebra()`, which exposes only the
 * `CSRPublic` interface; those on client-owned objects create their own `CSR`. A deliberate change
 * to a table in the library therefore has to be repeated here, and may also alter the named cases.
 */
#include "digraph/POEdgeType.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>

#include "AlgebraLaws.h"

namespace POEdgeType {
// Has to stand in the namespace of `EdgeValue`, where GoogleTest looks it up by argument type, so
// that failures show names instead of raw bytes.
void PrintTo(EdgeValue v, std::ostream* os) {
  switch (v) {
    case EdgeValue::Less: *os << "Less"; return;
    case EdgeValue::LessOrEqual: *os << "LessOrEqual"; return;
    case EdgeValue::Equal: *os << "Equal"; return;
    case EdgeValue::Unrelated: *os << "Unrelated"; return;
    case EdgeValue::Contradiction: *os << "Contradiction"; return;
  }
  *os << "EdgeValue(" << int(v) << ")";
}
}  // namespace POEdgeType

namespace {

using POEdgeType::CSR;
using POEdgeType::CSRPublic;
using POEdgeType::EdgeValue;
using enum POEdgeType::EdgeValue;

// The order matches the ordinals, 0 to 4. The forged-byte check starts at the size of this list,
// 5.
constexpr std::array<EdgeValue, 5> kValues = {Less, LessOrEqual, Equal, Unrelated, Contradiction};

const CSRPublic& Algebra() { return *POEdgeType::csr; }

// The expected results as ordinals, row a, column b.
constexpr std::uint8_t kPlusTable[5][5] = {
    {0, 0, 4, 0, 4}, {0, 1, 2, 1, 4}, {4, 2, 2, 2, 4}, {0, 1, 2, 3, 4}, {4, 4, 4, 4, 4}};
constexpr std::uint8_t kTimesTable[5][5] = {
    {0, 0, 0, 3, 4}, {0, 1, 1, 3, 4}, {0, 1, 2, 3, 4}, {3, 3, 3, 3, 4}, {4, 4, 4, 4, 4}};
// The same as row 2 (Equal) of `kPlusTable`, in keeping with closure(a) = Equal + a.
constexpr std::uint8_t kClosureTable[5] = {4, 2, 2, 2, 4};

TEST(POEdgeType, OperationTables) {
  for (EdgeValue a : kValues) {
    const auto row = static_cast<std::uint8_t>(a);
    EXPECT_EQ(Algebra().closure(a), EdgeValue{kClosureTable[row]}) << int(a);
    for (EdgeValue b : kValues) {
      // For a = Less (0) and b = Equal (2), `kPlusTable` gives 4, Contradiction, while
      // `kTimesTable` gives 0, Less.
      const auto column = static_cast<std::uint8_t>(b);
      EXPECT_EQ(Algebra().plus(a, b), EdgeValue{kPlusTable[row][column]}) << int(a) << " + " << int(b);
      EXPECT_EQ(Algebra().times(a, b), EdgeValue{kTimesTable[row][column]}) << int(a) << " * " << int(b);
    }
  }
}

// The cases that show what the relations mean.
TEST(POEdgeType, NamedCases) {
  struct Case {
    const char* what;
    EdgeValue got, want;
  };
  const CSRPublic& po = Algebra();
  // The operations run while this array is built; the loop below only compares the stored results,
  // with `what` naming the case that failed.
  const Case cases[] = {
      {"a strict order and equality cannot both hold", po.plus(Less, Equal), Contradiction},
      {"ordered-or-equal and equal give equal", po.plus(LessOrEqual, Equal), Equal},
      {"strict and non-strict order give strict", po.plus(Less, LessOrEqual), Less},
      {"a strict step makes a strict path", po.times(Less, LessOrEqual), Less},
      {"an equal step keeps the order", po.times(LessOrEqual, Equal), LessOrEqual},
      {"no path breaks the chain", po.times(Unrelated, Less), Unrelated},
      {"a contradiction survives a broken chain", po.times(Unrelated, Contradiction), Contradiction},
      {"a strict loop is impossible", po.closure(Less), Contradiction},
      {"a non-strict loop forces equality", po.closure(LessOrEqual), Equal},
      {"a vertex without loops equals itself", po.closure(Unrelated), Equal},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(POEdgeType, ContractLaws) {
  digraph_test::ExpectContractLaws<CSRPublic, EdgeValue>(Algebra(), kValues);
}

TEST(POEdgeType, IdentitiesAndAbsorption) {
  const CSRPublic& po = Algebra();
  for (EdgeValue a : kValues) {
    SCOPED_TRACE(testing::Message() << "a=" << int(a));
    EXPECT_EQ(po.times(Equal, a), a) << "Equal is the identity of times";
    // Unrelated absorbs every operand but Contradiction, which wins even over a missing path.
    EXPECT_EQ(po.times(Unrelated, a), a == Contradiction ? Contradiction : Unrelated);
    EXPECT_EQ(po.closure(a), po.plus(Equal, a));
  }
}

TEST(POEdgeType, TimesDoesNotDistributeOverPlus) {
  const CSRPublic& po = Algebra();
  // Joining first gives Equal + Less = Contradiction, which `times` then keeps. Chaining first
  // gives Less on both sides, and Less + Less stays Less. So a path computation can give different
  // results depending on whether it joins or chains first.
  EXPECT_EQ(po.times(Less, po.plus(Equal, Less)), Contradiction);
  EXPECT_EQ(po.plus(po.times(Less, Equal), po.times(Less, Less)), Less);
}

TEST(POEdgeType, ReadyInstance) {
  // An assertion rather than an expectation, because the lines below dereference the pointer.
  ASSERT_NE(POEdgeType::csr, nullptr);
  EXPECT_EQ(digraph_test::ClassName(*POEdgeType::csr), "POEdgeType::CSR");
  EXPECT_EQ(POEdgeType::csr->zero, Unrelated);
  EXPECT_EQ(POEdgeType::csr->invalid, Contradiction);
  // A second `init` returns the same object and leaves the fields at the values checked before it.
  EXPECT_EQ(POEdgeType::csr->init(), POEdgeType::csr);
  EXPECT_EQ(POEdgeType::csr->zero, Unrelated);
  EXPECT_EQ(POEdgeType::csr->invalid, Contradiction);
}

TEST(POEdgeType, ClientCreatedObjects) {
  CSR local;
  EXPECT_EQ(local.init(), &local);
  EXPECT_EQ(local.zero, Unrelated);
  EXPECT_EQ(local.invalid, Contradiction);

  // Owned as the concrete `CSR`: the protected destructor of `CSRPublic` rules out deletion
  // through the interface, so `ready` is only a view.
  auto owned = std::make_unique<CSR>();
  CSRPublic* const ready = owned->init();
  EXPECT_EQ(ready, owned.get());
  EXPECT_EQ(digraph_test::ClassName(*ready), "POEdgeType::CSR");
  EXPECT_EQ(ready->plus(Less, Equal), Contradiction);
}

TEST(POEdgeType, OperationsReadNoField) {
  // A local object takes the junk values, which would otherwise stay in the shared instance and
  // upset the checks of its `zero` and `invalid`.
  CSR scribbled;
  digraph_test::ExpectFieldsUnread<CSRPublic, EdgeValue>(Algebra(), scribbled, kValues);
}

// Only a cast can forge a byte beyond the five ordinals. Every operation
// treats it as Contradiction, and no lookup reads past a table (the sanitizer
// build would report a read beyond the tables).
TEST(POEdgeType, ForgedBytesCountAsContradiction) {
  // Covers the bytes 5 to 255, each alone and paired with every value on either side.
  digraph_test::ExpectForgedBytesGive<CSRPublic, EdgeValue>(Algebra(), Contradiction, kValues);
}

}  // namespace
