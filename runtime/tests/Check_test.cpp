/*
 * Matches the text a failed check or narrowing leaves on stderr as the process dies, with this
 * test's own file name in it, so the place reported must be the caller's and not the header's.
 */
#include "runtime/Check.h"

#include <gtest/gtest.h>

namespace {

struct Base {
  // Makes Base polymorphic, so an object's real type is known at run time.
  virtual ~Base() = default;
};
struct Derived : Base {};
struct Other : Base {};

TEST(CheckDeathTest, ReportsFileLineAndKind) {
  EXPECT_DEATH(runtime::Check(false, runtime::ErrorKind::Subscript),
               "Check_test\\.cpp:[0-9]+: runtime error: subscript out of range\n");
  EXPECT_DEATH(runtime::Check(false, runtime::ErrorKind::Range, "cursor"),
               "Check_test\\.cpp:[0-9]+: runtime error: value out of range: cursor\n");
}

TEST(CheckDeathTest, NarrowingPassesSubclassesAndNoneAndStopsOnOthers) {
  Derived derived;
  Base* base = &derived;
  EXPECT_EQ(runtime::Narrow<Derived>(base), &derived);
  EXPECT_EQ(runtime::Narrow<Derived>(static_cast<Base*>(nullptr)), nullptr);
  Other other;
  Base* wrong = &other;
  EXPECT_DEATH(runtime::Narrow<Derived>(wrong), "Check_test\\.cpp:[0-9]+: runtime error: narrowing failed");
}

}  // namespace
