/*
 * Checks the two ready instances of the connectivity algebra against hand-written result tables,
 * then against general laws and misuse cases. Tests of shared behaviour loop over both instances
 * through the `CSR` interface, while those of `closure`, where the variants differ, address each
 * instance by name. The exhaustive checks run over `kValues`, partly through the templates of
 * AlgebraLaws.h. The ready instances are mutable objects shared by the tests, so a test that
 * overwrites fields with junk has to do so on an object of its own.
 */
#include "digraph/NullEdgeType.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <ostream>

#include "AlgebraLaws.h"

namespace NullEdgeType {
// GoogleTest finds this overload by argument-dependent lookup, so it has to stand in the namespace
// of `EdgeValue`. A forged byte matches no case and falls through to the numeric form.
void PrintTo(EdgeValue v, std::ostream* os) {
  switch (v) {
    case EdgeValue::Connected: *os << "Connected"; return;
    case EdgeValue::Unconnected: *os << "Unconnected"; return;
    case EdgeValue::Invalid: *os << "Invalid"; return;
  }
  *os << "EdgeValue(" << int(v) << ")";
}
}  // namespace NullEdgeType

namespace {

using NullEdgeType::CSR;
using NullEdgeType::CSRCycles;
using NullEdgeType::CSRNoCycles;
using NullEdgeType::EdgeValue;
using enum NullEdgeType::EdgeValue;

// Lists the ordinals from 0 up without gaps. `ExpectForgedBytesGive` takes the size, 3, as the
// first forged byte, so a missing value would be tested as a forged one.
constexpr std::array<EdgeValue, 3> kValues = {Connected, Unconnected, Invalid};

// Both ready instances, seen through the interface.
const std::array<const CSR*, 2> kInstances = {NullEdgeType::cyclesOK, NullEdgeType::noCycles};

TEST(NullEdgeType, PlusAndTimesTables) {
  struct Case {
    EdgeValue a, b, plus, times;
  };
  // The full 3 x 3 product of operands, so both orders of each mixed pair are checked.
  const Case cases[] = {
      {Connected, Connected, Connected, Connected},
      {Connected, Unconnected, Connected, Unconnected},
      {Connected, Invalid, Invalid, Invalid},
      {Unconnected, Connected, Connected, Unconnected},
      {Unconnected, Unconnected, Unconnected, Unconnected},
      {Unconnected, Invalid, Invalid, Invalid},
      {Invalid, Connected, Invalid, Invalid},
      {Invalid, Unconnected, Invalid, Invalid},
      {Invalid, Invalid, Invalid, Invalid},
  };
  for (const CSR* csr : kInstances) {
    SCOPED_TRACE(digraph_test::ClassName(*csr));
    for (const Case& c : cases) {
      EXPECT_EQ(csr->plus(c.a, c.b), c.plus) << int(c.a) << " + " << int(c.b);
      EXPECT_EQ(csr->times(c.a, c.b), c.times) << int(c.a) << " * " << int(c.b);
    }
  }
}

TEST(NullEdgeType, ClosureTables) {
  struct Case {
    EdgeValue a, cyclesOK, noCycles;
  };
  // Only the Connected row tells the variants apart: a loop is accepted by one and is an error for
  // the other.
  const Case cases[] = {
      {Connected, Connected, Invalid},
      {Unconnected, Connected, Connected},
      {Invalid, Invalid, Invalid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NullEdgeType::cyclesOK->closure(c.a), c.cyclesOK) << int(c.a);
    EXPECT_EQ(NullEdgeType::noCycles->closure(c.a), c.noCycles) << int(c.a);
  }
}

TEST(NullEdgeType, ContractLaws) {
  for (const CSR* csr : kInstances) {
    SCOPED_TRACE(digraph_test::ClassName(*csr));
    // The template arguments are spelled out because `Value` cannot be deduced from a `std::array`
    // passed where a span is expected.
    digraph_test::ExpectContractLaws<CSR, EdgeValue>(*csr, kValues);
  }
}

TEST(NullEdgeType, ConnectedIsTheIdentityOfTimesWhichDistributesOverPlus) {
  for (const CSR* csr : kInstances) {
    SCOPED_TRACE(digraph_test::ClassName(*csr));
    for (EdgeValue a : kValues) {
      EXPECT_EQ(csr->times(Connected, a), a);
      for (EdgeValue b : kValues) {
        for (EdgeValue c : kValues) {
          // With a = Unconnected, b = Connected and c = Invalid, the left side is Unconnected *
          // Invalid = Invalid, and the right side is Unconnected + Invalid = Invalid.
          EXPECT_EQ(csr->times(a, csr->plus(b, c)), csr->plus(csr->times(a, b), csr->times(a, c)))
              << int(a) << " * (" << int(b) << " + " << int(c) << ")";
        }
      }
    }
  }
}

// Traversing loops zero times always connects a vertex with itself.
TEST(NullEdgeType, CyclesClosureIsPlusConnected) {
  // This holds for `cyclesOK` alone: `noCycles` gives Invalid for closure(Connected), whereas
  // Connected + Connected is Connected.
  for (EdgeValue a : kValues) {
    EXPECT_EQ(NullEdgeType::cyclesOK->closure(a), NullEdgeType::cyclesOK->plus(Connected, a));
  }
}

TEST(NullEdgeType, ReadyInstances) {
  ASSERT_NE(NullEdgeType::cyclesOK, nullptr);
  ASSERT_NE(NullEdgeType::noCycles, nullptr);
  // The pointers have unrelated class types and cannot be compared directly, hence the casts to a
  // common type.
  EXPECT_NE(static_cast<const void*>(NullEdgeType::cyclesOK),
            static_cast<const void*>(NullEdgeType::noCycles));
  EXPECT_EQ(digraph_test::ClassName(*NullEdgeType::cyclesOK), "NullEdgeType::CSRCycles");
  EXPECT_EQ(digraph_test::ClassName(*NullEdgeType::noCycles), "NullEdgeType::CSRNoCycles");
  for (const CSR* csr : kInstances) {
    EXPECT_EQ(csr->zero, Unconnected);
    EXPECT_EQ(csr->invalid, Invalid);
  }
}

TEST(NullEdgeType, InitAgainKeepsTheInstance) {
  // `init` writes to the shared instance itself, but stores the values already there, so other
  // tests see no change.
  EXPECT_EQ(NullEdgeType::cyclesOK->init(), NullEdgeType::cyclesOK);
  EXPECT_EQ(NullEdgeType::noCycles->init(), NullEdgeType::noCycles);
  for (const CSR* csr : kInstances) {
    EXPECT_EQ(csr->zero, Unconnected);
    EXPECT_EQ(csr->invalid, Invalid);
  }
}

// A client's own objects, on the stack and owned on the heap, become ready
// through init and behave like the library's instances.
template <class Variant>
void ExpectClientObjectWorksLike(const Variant& instance) {
  Variant local;
  CSR* const ready = local.init();
  EXPECT_EQ(ready, &local);
  EXPECT_EQ(local.zero, Unconnected);
  EXPECT_EQ(local.invalid, Invalid);
  EXPECT_EQ(digraph_test::ClassName(*ready), digraph_test::ClassName(instance));

  // The owner holds the concrete type, since the interface's destructor is protected and deleting
  // through `CSR` would not compile.
  auto owned = std::make_unique<Variant>();
  EXPECT_EQ(owned->init(), owned.get());
  for (EdgeValue a : kValues) {
    EXPECT_EQ(owned->closure(a), instance.closure(a));
    for (EdgeValue b : kValues) {
      EXPECT_EQ(owned->plus(a, b), instance.plus(a, b));
      EXPECT_EQ(owned->times(a, b), instance.times(a, b));
    }
  }
}

TEST(NullEdgeType, ClientCreatedObjects) {
  ExpectClientObjectWorksLike(*NullEdgeType::cyclesOK);
  ExpectClientObjectWorksLike(*NullEdgeType::noCycles);
}

TEST(NullEdgeType, OperationsReadNoField) {
  // No `init` is needed here, because the helper overwrites both fields before each round of
  // comparisons.
  CSRCycles cycles;
  digraph_test::ExpectFieldsUnread<CSR, EdgeValue>(*NullEdgeType::cyclesOK, cycles, kValues);
  CSRNoCycles noCycles;
  digraph_test::ExpectFieldsUnread<CSR, EdgeValue>(*NullEdgeType::noCycles, noCycles, kValues);
}

// Only a cast can forge a byte beyond the three ordinals; every operation
// treats it as Invalid, so no result ever leaves the enumeration.
TEST(NullEdgeType, ForgedBytesCountAsInvalid) {
  for (const CSR* csr : kInstances) {
    SCOPED_TRACE(digraph_test::ClassName(*csr));
    digraph_test::ExpectForgedBytesGive<CSR, EdgeValue>(*csr, Invalid, kValues);
  }
}

}  // namespace
