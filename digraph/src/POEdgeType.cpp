#include "digraph/POEdgeType.h"

#include <algorithm>

namespace POEdgeType {
namespace {

constexpr auto L = EdgeValue::Less;
constexpr auto LE = EdgeValue::LessOrEqual;
constexpr auto E = EdgeValue::Equal;
constexpr auto U = EdgeValue::Unrelated;
constexpr auto C = EdgeValue::Contradiction;

constexpr unsigned kValues = 5;

// The tables are the definition of the algebra, not a formula derived from
// it. Row a, column b holds the result for operands a and b, at index
// kValues * a + b. Both two-operand tables are symmetric.
constexpr EdgeValue kPlus[kValues * kValues] = {
    L, L,  C, L,  C,  //
    L, LE, E, LE, C,  //
    C, E,  E, E,  C,  //
    L, LE, E, U,  C,  //
    C, C,  C, C,  C,  //
};

constexpr EdgeValue kTimes[kValues * kValues] = {
    L, L,  L,  U, C,  //
    L, LE, LE, U, C,  //
    L, LE, E,  U, C,  //
    U, U,  U,  U, C,  //
    C, C,  C,  C, C,  //
};

constexpr EdgeValue kClosure[kValues] = {C, E, E, E, C};

static_assert(sizeof kPlus + sizeof kTimes + sizeof kClosure == 55);

// The table index of an operand. A byte beyond the ordinals maps onto
// Contradiction, whose rows and columns hold Contradiction throughout, so no
// lookup reads past a table.
constexpr unsigned Index(EdgeValue a) {
  return std::min(static_cast<unsigned>(a), static_cast<unsigned>(C));
}

constexpr CSRPublic* Init(CSRPublic& self) {
  self.zero = U;
  self.invalid = C;
  return &self;
}

constexpr EdgeValue Plus(EdgeValue a, EdgeValue b) { return kPlus[kValues * Index(a) + Index(b)]; }
constexpr EdgeValue Times(EdgeValue a, EdgeValue b) { return kTimes[kValues * Index(a) + Index(b)]; }
constexpr EdgeValue Closure(EdgeValue a) { return kClosure[Index(a)]; }

// A CSR on which Init has run, built at compile time so that the ready
// instance is constant-initialised.
consteval CSR Ready() {
  CSR csr;
  Init(csr);
  return csr;
}

constinit CSR csrInstance = Ready();

}  // namespace

CSRPublic* CSR::init() { return Init(*this); }
EdgeValue CSR::plus(EdgeValue a, EdgeValue b) const { return Plus(a, b); }
EdgeValue CSR::times(EdgeValue a, EdgeValue b) const { return Times(a, b); }
EdgeValue CSR::closure(EdgeValue a) const { return Closure(a); }

constinit CSR* const csr = &csrInstance;

}  // namespace POEdgeType
