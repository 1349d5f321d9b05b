// A client may use the ready instances in its own static initialisers, in any
// translation unit and in any order. This file's initialiser runs before the
// library's own: it is linked ahead of the library's sources in one test and
// against the shared library in the other. The instances are ready there
// only because they need no code to run.
#include <gtest/gtest.h>

#include "digraph/NullEdgeType.h"
#include "digraph/POEdgeType.h"

namespace {

struct EarlyLook {
  bool present = false;
  NullEdgeType::EdgeValue cyclesZero{}, cyclesInvalid{}, noCyclesZero{}, noCyclesInvalid{};
  NullEdgeType::EdgeValue cyclesClosure{}, noCyclesClosure{};
  POEdgeType::EdgeValue poZero{}, poInvalid{}, poPlus{};
};

EarlyLook LookEarly() {
  EarlyLook look;
  if (NullEdgeType::cyclesOK == nullptr || NullEdgeType::noCycles == nullptr ||
      POEdgeType::csr == nullptr) {
    return look;
  }
  look.present = true;
  look.cyclesZero = NullEdgeType::cyclesOK->zero;
  look.cyclesInvalid = NullEdgeType::cyclesOK->invalid;
  look.noCyclesZero = NullEdgeType::noCycles->zero;
  look.noCyclesInvalid = NullEdgeType::noCycles->invalid;
  look.cyclesClosure = NullEdgeType::cyclesOK->closure(NullEdgeType::EdgeValue::Connected);
  look.noCyclesClosure = NullEdgeType::noCycles->closure(NullEdgeType::EdgeValue::Connected);
  look.poZero = POEdgeType::csr->zero;
  look.poInvalid = POEdgeType::csr->invalid;
  look.poPlus = POEdgeType::csr->plus(POEdgeType::EdgeValue::Less, POEdgeType::EdgeValue::Equal);
  return look;
}

const EarlyLook early = LookEarly();

TEST(StaticInit, InstancesAreReadyInAClientsStaticInitialiser) {
  using NullEdgeType::EdgeValue;
  ASSERT_TRUE(early.present);
  EXPECT_EQ(early.cyclesZero, EdgeValue::Unconnected);
  EXPECT_EQ(early.cyclesInvalid, EdgeValue::Invalid);
  EXPECT_EQ(early.noCyclesZero, EdgeValue::Unconnected);
  EXPECT_EQ(early.noCyclesInvalid, EdgeValue::Invalid);
  EXPECT_EQ(early.cyclesClosure, EdgeValue::Connected);
  EXPECT_EQ(early.noCyclesClosure, EdgeValue::Invalid);
  EXPECT_EQ(early.poZero, POEdgeType::EdgeValue::Unrelated);
  EXPECT_EQ(early.poInvalid, POEdgeType::EdgeValue::Contradiction);
  EXPECT_EQ(early.poPlus, POEdgeType::EdgeValue::Contradiction);
}

}  // namespace
