// The edge-value algebra for graphs whose edges carry nothing but their
// presence. Graph code never looks inside an edge value: it takes `zero` (no
// path) from an algebra object and combines values only through the object's
// operations, in the manner of a closed semiring. `plus` joins two alternative
// paths between the same vertices, `times` chains a path with the path that
// continues it, and `closure` gives the value of traversing the loops at a
// vertex any number of times, zero times included.
//
// Two variants differ only in `closure`: `CSRCycles` accepts cycles,
// `CSRNoCycles` turns every cycle into `Invalid`. The library owns one ready
// instance of each (`cyclesOK`, `noCycles`) for the life of the program; an
// object that a client creates belongs to the client.
#pragma once

#include <cstdint>

namespace NullEdgeType {

// Stored in one byte as its ordinal.
enum class EdgeValue : std::uint8_t {
  Connected = 0,    // a path exists; the identity of `times`
  Unconnected = 1,  // no path; the identity of `plus`; held in `zero`
  Invalid = 2,      // absorbs every operand of `plus` and `times`; held in `invalid`
};

// The algebra-object contract. `init` sets both fields and returns the object
// itself; run it on an object you create before you read the fields. `plus`,
// `times` and `closure` read no field and no other state, never fail, block
// or allocate, and are safe to call from any number of threads at once.
//
// A byte outside the three ordinals (only a cast can forge one) counts as
// `Invalid` in every operation, so every result is one of the three values.
class CSR {
 public:
  EdgeValue zero{};
  EdgeValue invalid{};

  virtual CSR* init() = 0;
  virtual EdgeValue plus(EdgeValue a, EdgeValue b) const = 0;
  virtual EdgeValue times(EdgeValue a, EdgeValue b) const = 0;
  virtual EdgeValue closure(EdgeValue a) const = 0;

 protected:
  // Objects are made only as a concrete variant, and never destroyed or
  // assigned through this interface, so that nothing is sliced and the
  // destructor stays trivial (the ready instances need no global destructor).
  constexpr CSR() = default;
  constexpr CSR(const CSR&) = default;
  constexpr CSR& operator=(const CSR&) = default;
  ~CSR() = default;
};

namespace detail {

// What both variants share: `init`, `plus` and `times`. Not for clients.
class CSRPrivate : public CSR {
 public:
  CSR* init() final;
  EdgeValue plus(EdgeValue a, EdgeValue b) const final;
  EdgeValue times(EdgeValue a, EdgeValue b) const final;

 protected:
  constexpr CSRPrivate() = default;
  constexpr CSRPrivate(const CSRPrivate&) = default;
  constexpr CSRPrivate& operator=(const CSRPrivate&) = default;
  ~CSRPrivate() = default;
};

}  // namespace detail

// closure: Invalid stays Invalid; anything else gives Connected, since a
// vertex reaches itself by traversing its loops zero times.
class CSRCycles final : public detail::CSRPrivate {
 public:
  constexpr CSRCycles() = default;
  EdgeValue closure(EdgeValue a) const override;
};

// closure: a loop (Connected) is an error and gives Invalid; a vertex without
// loops (Unconnected) is still connected with itself; Invalid stays Invalid.
class CSRNoCycles final : public detail::CSRPrivate {
 public:
  constexpr CSRNoCycles() = default;
  EdgeValue closure(EdgeValue a) const override;
};

// The library's ready instances: initialised before any code runs, including
// a client's own static initialisers, and never released.
extern constinit CSRCycles* const cyclesOK;
extern constinit CSRNoCycles* const noCycles;

}  // namespace NullEdgeType
