/*
 * Tests a byte budget with two bounds: a small one for callers whose token does not match and a
 * large one that counts everybody. try_hold() returns a hold or nothing, and hold_or_notify() also
 * registers a callback when there is no room. A hold gives its bytes back when it is reset,
 * overwritten or destroyed, which wakes the registered callbacks, so the tests steer the budget
 * through the lifetime of their holds.
 */
#include "service/caller_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nprh {
namespace {

TEST(CallerBudget, WrongTokenCallersShareTheSmallBudgetAndEveryoneTheLargeOne) {
  CallerBudget budget(10, 25);
  auto wrong = budget.try_hold(8, false);
  ASSERT_TRUE(wrong);
  EXPECT_FALSE(budget.try_hold(3, false)) << "the small budget has 2 bytes left";
  auto right = budget.try_hold(15, true);
  ASSERT_TRUE(right) << "callers with the token are not held back by the small budget";
  EXPECT_FALSE(budget.try_hold(3, true)) << "the bound for all callers has 2 bytes left";
  // 23 of 25 bytes are held, and a refused try_hold() does not count as waiting.
  EXPECT_FALSE(budget.exhausted());
  auto last = budget.try_hold(2, true);
  ASSERT_TRUE(last);
  EXPECT_TRUE(budget.exhausted());

  wrong.reset();
  EXPECT_FALSE(budget.exhausted());
  EXPECT_TRUE(budget.try_hold(8, false)) << "released bytes count again";
}

TEST(CallerBudget, AHoldFitsWholeOrTakesNothing) {
  struct Step {
    std::size_t bytes;
    bool token_matches;
    bool held;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // 10 bytes for callers whose token does not match, 30 for all callers.
  const std::vector<Case> cases{
      {"the small budget fills exactly", {{6, false, true}, {4, false, true}, {1, false, false}}},
      {"a refused hold takes nothing", {{8, false, true}, {3, false, false}, {2, false, true}}},
      {"a spent small budget leaves callers with the token the rest",
       {{10, false, true}, {20, true, true}, {1, true, false}, {1, false, false}}},
      {"callers with the token leave the small budget to the others",
       {{20, true, true}, {10, false, true}, {1, false, false}}},
      {"the bound for all callers refuses the others too",
       {{25, true, true}, {6, false, false}, {5, false, true}}},
      {"zero bytes always fit",
       {{10, false, true}, {0, false, true}, {20, true, true}, {0, true, true}}},
  };
  for (const auto& c : cases) {
    CallerBudget budget(10, 30);
    // Keeps earlier holds alive through the case, since dropping one would free its bytes for the
    // next step; declared after the budget so that they are gone before it.
    std::vector<CallerBudget::Hold> holds;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      auto hold = budget.try_hold(step.bytes, step.token_matches);
      EXPECT_EQ(hold.has_value(), step.held) << c.name << ", step " << i;
      if (hold) holds.push_back(*std::move(hold));
    }
  }
}

TEST(CallerBudget, HoldOrNotifyRegistersOnlyWhenThereIsNoRoom) {
  CallerBudget budget(10, 10);
  int woken = 0;
  auto first = budget.hold_or_notify(6, [&] { ++woken; });
  ASSERT_TRUE(first);
  EXPECT_FALSE(budget.exhausted()) << "nobody waits";
  // 4 bytes are left, so 5 are refused and the callback is stored; a waiter makes the budget
  // exhausted even with those 4 free.
  EXPECT_FALSE(budget.hold_or_notify(5, [&] { ++woken; }));
  EXPECT_TRUE(budget.exhausted()) << "a caller with the token waits";
  first.reset();
  EXPECT_EQ(woken, 1);
  auto second = budget.hold_or_notify(5, [&] { ++woken; });
  ASSERT_TRUE(second) << "the room the release made";
  // 5 held plus 6 would exceed the bound of 10, although callers without the token hold nothing.
  EXPECT_FALSE(budget.try_hold(6, false)) << "its bytes count for everyone";
  second.reset();
  EXPECT_EQ(woken, 1);
}

TEST(CallerBudget, AReleaseWakesEveryWaiterOnce) {
  CallerBudget budget(10, 10);
  auto full = budget.try_hold(10, true);
  ASSERT_TRUE(full);
  int woken = 0;
  budget.notify_on_release([&] { ++woken; });
  budget.notify_on_release([&] { ++woken; });
  EXPECT_TRUE(budget.exhausted());
  full.reset();
  EXPECT_EQ(woken, 2);
  // Callbacks are used up by the first release, so this second one leaves the count at 2.
  auto again = budget.try_hold(1, true);
  again.reset();
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(budget.exhausted());
}

TEST(CallerBudget, AMovedHoldReleasesOnce) {
  CallerBudget budget(10, 10);
  auto first = budget.try_hold(10, false);
  ASSERT_TRUE(first);
  CallerBudget::Hold moved = std::move(*first);
  // The moved-from hold no longer owns any bytes, so its end frees nothing; assigning an empty
  // hold to `moved` is what gives the 10 back.
  first.reset();
  EXPECT_FALSE(budget.try_hold(1, false));
  moved = CallerBudget::Hold();
  EXPECT_TRUE(budget.try_hold(10, false));
}

}  // namespace
}  // namespace nprh
