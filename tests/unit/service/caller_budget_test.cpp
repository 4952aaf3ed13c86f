#include "service/caller_budget.hpp"

#include <gtest/gtest.h>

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
  EXPECT_FALSE(budget.exhausted());
  auto last = budget.try_hold(2, true);
  ASSERT_TRUE(last);
  EXPECT_TRUE(budget.exhausted());

  wrong.reset();
  EXPECT_FALSE(budget.exhausted());
  EXPECT_TRUE(budget.try_hold(8, false)) << "released bytes count again";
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
  first.reset();
  EXPECT_FALSE(budget.try_hold(1, false));
  moved = CallerBudget::Hold();
  EXPECT_TRUE(budget.try_hold(10, false));
}

}  // namespace
}  // namespace nprh
