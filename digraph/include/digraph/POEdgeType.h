// The edge-value algebra for graphs whose edges state an order relation
// between their ends. Path computations derive the relation that the edges
// imply between two vertices: `times` composes the relations along a path,
// `plus` conjoins the relations of alternative paths (both must hold), and
// `closure` gives what the loops at a vertex imply for the vertex itself.
// Relations that cannot hold together, such as a strict order and equality
// between the same two vertices, or a strict loop, yield `Contradiction`.
//
// `plus` and `times` are commutative and associative and `plus` is
// idempotent, but `times` does not distribute over `plus`. The library owns
// one ready instance (`csr`) for the life of the program; an object that a
// client creates belongs to the client.
#pragma once

#include <cstdint>

namespace POEdgeType {

// Stored in one byte as its ordinal.
enum class EdgeValue : std::uint8_t {
  Less = 0,           // the ends are strictly ordered along the edge's direction
  LessOrEqual = 1,    // ordered along the edge's direction, possibly equal
  Equal = 2,          // the ends are equal; the identity of `times`
  Unrelated = 3,      // no relation known (no path); the identity of `plus`; held in `zero`
  Contradiction = 4,  // the relations cannot all hold; absorbs every operand; held in `invalid`
};

// The algebra-object contract. `init` sets both fields and returns the object
// itself; run it on an object you create before you read the fields. `plus`,
// `times` and `closure` read no field and no other state, never fail, block
// or allocate, and are safe to call from any number of threads at once.
// Beyond the contract: `closure(a)` equals `plus(Equal, a)`, and `Unrelated`
// absorbs every operand of `times` except `Contradiction`.
//
// A byte outside the five ordinals (only a cast can forge one) counts as
// `Contradiction` in every operation, so every result is one of the five
// values.
class CSRPublic {
 public:
  EdgeValue zero{};
  EdgeValue invalid{};

  virtual CSRPublic* init() = 0;
  virtual EdgeValue plus(EdgeValue a, EdgeValue b) const = 0;
  virtual EdgeValue times(EdgeValue a, EdgeValue b) const = 0;
  virtual EdgeValue closure(EdgeValue a) const = 0;

 protected:
  // Objects are made only as the concrete class, and never destroyed or
  // assigned through this interface, so that nothing is sliced and the
  // destructor stays trivial (the ready instance needs no global destructor).
  constexpr CSRPublic() = default;
  constexpr CSRPublic(const CSRPublic&) = default;
  constexpr CSRPublic& operator=(const CSRPublic&) = default;
  ~CSRPublic() = default;
};

// The algebra: each operation is one lookup in a constant table.
class CSR final : public CSRPublic {
 public:
  constexpr CSR() = default;
  CSRPublic* init() override;
  EdgeValue plus(EdgeValue a, EdgeValue b) const override;
  EdgeValue times(EdgeValue a, EdgeValue b) const override;
  EdgeValue closure(EdgeValue a) const override;
};

// The library's ready instance: initialised before any code runs, including a
// client's own static initialisers, and never released.
extern constinit CSR* const csr;

}  // namespace POEdgeType
