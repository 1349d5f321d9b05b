// Checks of the algebra-object contract that hold for every algebra of the
// library, over every combination of operands.
#pragma once

#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <typeinfo>

namespace digraph_test {

// The class name as the runtime's type information knows it.
template <class T>
std::string ClassName(const T& object) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(typeid(object).name(), nullptr, nullptr, &status), &std::free);
  return status == 0 ? std::string(name.get()) : std::string("?");
}

// `Csr` is the algebra's public class; `values` lists every value of its
// enumeration.
template <class Csr, class Value>
void ExpectContractLaws(const Csr& csr, std::span<const Value> values) {
  const Value zero = csr.zero;
  const Value invalid = csr.invalid;
  for (Value a : values) {
    SCOPED_TRACE(testing::Message() << "a=" << int(a));
    EXPECT_EQ(csr.plus(a, a), a) << "plus is idempotent";
    EXPECT_EQ(csr.plus(zero, a), a) << "zero is the identity of plus";
    EXPECT_EQ(csr.plus(invalid, a), invalid) << "invalid absorbs in plus";
    EXPECT_EQ(csr.times(invalid, a), invalid) << "invalid absorbs in times";
    for (Value b : values) {
      SCOPED_TRACE(testing::Message() << "b=" << int(b));
      EXPECT_EQ(csr.plus(a, b), csr.plus(b, a)) << "plus commutes";
      EXPECT_EQ(csr.times(a, b), csr.times(b, a)) << "times commutes";
      for (Value c : values) {
        SCOPED_TRACE(testing::Message() << "c=" << int(c));
        EXPECT_EQ(csr.plus(csr.plus(a, b), c), csr.plus(a, csr.plus(b, c))) << "plus associates";
        EXPECT_EQ(csr.times(csr.times(a, b), c), csr.times(a, csr.times(b, c)))
            << "times associates";
      }
    }
  }
  EXPECT_EQ(csr.closure(invalid), invalid) << "closure keeps invalid";
  EXPECT_NE(zero, invalid);
}

// The operations depend on their operands alone: an object whose fields hold
// anything gives the same results as `reference`.
template <class Csr, class Value>
void ExpectFieldsUnread(const Csr& reference, Csr& scribbled, std::span<const Value> values) {
  for (unsigned junk : {0u, 1u, 0x5au, 0xffu}) {
    scribbled.zero = static_cast<Value>(junk);
    scribbled.invalid = static_cast<Value>(junk ^ 1u);
    for (Value a : values) {
      EXPECT_EQ(scribbled.closure(a), reference.closure(a));
      for (Value b : values) {
        EXPECT_EQ(scribbled.plus(a, b), reference.plus(a, b));
        EXPECT_EQ(scribbled.times(a, b), reference.times(a, b));
      }
    }
  }
}

// Only a cast can forge a byte beyond the ordinals of `values`, which lists
// every value, ordinals 0 up. Every operation on a forged byte, alone or with
// any value on either side, gives `absorbing`.
template <class Csr, class Value>
void ExpectForgedBytesGive(const Csr& csr, Value absorbing, std::span<const Value> values) {
  for (unsigned byte = static_cast<unsigned>(values.size()); byte <= 255; ++byte) {
    const auto forged = static_cast<Value>(byte);
    SCOPED_TRACE(testing::Message() << "byte " << byte);
    EXPECT_EQ(csr.closure(forged), absorbing);
    EXPECT_EQ(csr.plus(forged, forged), absorbing);
    EXPECT_EQ(csr.times(forged, forged), absorbing);
    for (Value b : values) {
      EXPECT_EQ(csr.plus(forged, b), absorbing);
      EXPECT_EQ(csr.plus(b, forged), absorbing);
      EXPECT_EQ(csr.times(forged, b), absorbing);
      EXPECT_EQ(csr.times(b, forged), absorbing);
    }
  }
}

}  // namespace digraph_test
