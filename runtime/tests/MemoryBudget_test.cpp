#include "runtime/rpc/MemoryBudget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

rpc::Principal User(std::uint32_t uid) {
  rpc::Principal principal;
  principal.kind = rpc::Principal::Kind::User;
  principal.uid = uid;
  return principal;
}

// Whether a user may take more, given what each user holds already: its own
// budget first, then, while the daemon is full, its fair share.
TEST(MemoryBudget, WhoMayTakeMore) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::size_t>> held;  // uid, bytes
    std::uint32_t asker;
    std::size_t more;
    bool allowed;
    const char* refusal;  // part of the text when refused
  };
  const rpc::MemoryBounds bounds{100, 250, true};
  const Case cases[] = {
      {"within its own budget", {{1000, 60}}, 1000, 40, true, ""},
      {"past its own budget", {{1000, 60}}, 1000, 41, false, "uid:1000 holds 60 bytes"},
      {"root past a user's budget", {{0, 60}}, 0, 100, true, ""},
      {"daemon full, below its fair share", {{1000, 100}, {1001, 100}, {1002, 10}}, 1002, 60, true, ""},
      {"daemon full, past its fair share", {{1000, 100}, {1001, 100}, {1002, 10}}, 1002, 80, false,
       "the daemon holds 210 bytes"},
      {"daemon full, a newcomer's share", {{1000, 100}, {1001, 100}, {1002, 40}}, 1003, 62, true, ""},
      {"daemon full, root past its share", {{1000, 100}, {1001, 100}, {0, 40}}, 0, 90, false, "(uid:0 holds 40)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rpc::MemoryBudget budget(bounds);
    std::vector<rpc::MemoryBudget::Charge> charges;
    for (const auto& [uid, bytes] : c.held) {
      charges.push_back(budget.open(User(uid)));
      charges.back().set(bytes);
    }
    auto asking = budget.open(User(c.asker));
    auto refusal = asking.refusal(c.more);
    EXPECT_EQ(refusal == nullptr, c.allowed);
    KJ_IF_MAYBE(text, refusal) { EXPECT_NE(std::string(text->cStr()).find(c.refusal), std::string::npos) << text->cStr(); }
    // room() is the edge of what would be allowed, whoever asks.
    const std::size_t room = asking.room();
    EXPECT_EQ(room >= c.more, c.allowed) << room;
    EXPECT_TRUE(asking.refusal(room) == nullptr) << room;
    EXPECT_FALSE(asking.refusal(room + 1) == nullptr) << room;
    EXPECT_EQ(asking.tryGrow(c.more), c.allowed);
    EXPECT_EQ(asking.bytes(), c.allowed ? c.more : 0);
  }
}

// Charges of one user add up; each gives back what it holds as it goes,
// moved or not, and the fall since the last trim is what was given back.
TEST(MemoryBudget, ChargesGiveBackWhatTheyHold) {
  rpc::MemoryBudget budget({100, 1000, true});
  auto first = budget.open(User(1000));
  first.set(70);
  {
    auto second = first.another();
    ASSERT_TRUE(second.tryGrow(30));
    EXPECT_TRUE(first.over() == false && !first.tryGrow(1));
    auto moved = std::move(second);
    EXPECT_EQ(budget.held(), 100u);
  }
  EXPECT_EQ(budget.held(), 70u);
  EXPECT_EQ(budget.fallen(), 30u);
  budget.markTrimmed();
  first.shrink(500);
  EXPECT_EQ(first.bytes(), 0u);
  EXPECT_EQ(budget.fallen(), 70u);
  first = rpc::MemoryBudget::Charge();
  EXPECT_EQ(budget.held(), 0u);
  // The account went with its last charge; the next starts empty.
  EXPECT_TRUE(budget.open(User(1000)).tryGrow(100));
}

}  // namespace
