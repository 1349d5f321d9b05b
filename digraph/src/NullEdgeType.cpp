#include "digraph/NullEdgeType.h"

namespace NullEdgeType {
namespace {

using enum EdgeValue;

// Invalid and any byte beyond the ordinals: the value that absorbs all others.
constexpr bool IsInvalid(EdgeValue a) {
  return static_cast<std::uint8_t>(a) >= static_cast<std::uint8_t>(Invalid);
}

constexpr CSR* Init(CSR& self) {
  self.zero = Unconnected;
  self.invalid = Invalid;
  return &self;
}

// Between Connected and Unconnected this is logical or, with Connected as
// true; Invalid overrides it.
constexpr EdgeValue Plus(EdgeValue a, EdgeValue b) {
  if (IsInvalid(a) || IsInvalid(b)) return Invalid;
  if (a == Connected || b == Connected) return Connected;
  return Unconnected;
}

// Logical and, with Connected as true; Invalid overrides it.
constexpr EdgeValue Times(EdgeValue a, EdgeValue b) {
  if (IsInvalid(a) || IsInvalid(b)) return Invalid;
  if (a == Connected && b == Connected) return Connected;
  return Unconnected;
}

constexpr EdgeValue ClosureCyclesOK(EdgeValue a) {
  return IsInvalid(a) ? Invalid : Connected;
}

constexpr EdgeValue ClosureNoCycles(EdgeValue a) {
  return a == Unconnected ? Connected : Invalid;
}

// An object of class T on which Init has run, built at compile time so that
// the ready instances are constant-initialised.
template <class T>
consteval T Ready() {
  T csr;
  Init(csr);
  return csr;
}

constinit CSRCycles cyclesOKInstance = Ready<CSRCycles>();
constinit CSRNoCycles noCyclesInstance = Ready<CSRNoCycles>();

}  // namespace

namespace detail {

CSR* CSRPrivate::init() { return Init(*this); }
EdgeValue CSRPrivate::plus(EdgeValue a, EdgeValue b) const { return Plus(a, b); }
EdgeValue CSRPrivate::times(EdgeValue a, EdgeValue b) const { return Times(a, b); }

}  // namespace detail

EdgeValue CSRCycles::closure(EdgeValue a) const { return ClosureCyclesOK(a); }
EdgeValue CSRNoCycles::closure(EdgeValue a) const { return ClosureNoCycles(a); }

constinit CSRCycles* const cyclesOK = &cyclesOKInstance;
constinit CSRNoCycles* const noCycles = &noCyclesInstance;

}  // namespace NullEdgeType
