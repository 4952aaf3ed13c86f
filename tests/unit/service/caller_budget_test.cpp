#include "service/caller_budget.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "metrics/counts.hpp"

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

// A header held grows with it: from the small budget while its connection has never
// authorized, anyway once it has, even past the bound, which then refuses everyone else until
// it is given back.
TEST(CallerBudget, HeadersGrowTheirHoldAndAuthorizedOnesAreNeverRefused) {
  CallerBudget budget(10, 25);
  CallerBudget::Hold unauthorized;
  EXPECT_TRUE(budget.hold_header(unauthorized, 6, false));
  EXPECT_TRUE(budget.hold_header(unauthorized, 9, false));
  EXPECT_EQ(unauthorized.bytes(), 9u);
  EXPECT_TRUE(budget.hold_header(unauthorized, 4, false)) << "a header never shrinks its hold";
  EXPECT_FALSE(budget.hold_header(unauthorized, 11, false)) << "2 more do not fit in 10";
  EXPECT_EQ(unauthorized.bytes(), 9u) << "a refusal leaves the hold as it was";

  CallerBudget::Hold authorized;
  EXPECT_TRUE(budget.hold_header(authorized, 30, true));
  EXPECT_EQ(authorized.bytes(), 30u);
  // 39 held of 25: nobody fits, whatever the arithmetic of what is left.
  EXPECT_FALSE(budget.try_hold(1, true));
  EXPECT_FALSE(budget.try_hold(1, false));
  EXPECT_TRUE(budget.exhausted());
  authorized = CallerBudget::Hold();
  unauthorized = CallerBudget::Hold();
  EXPECT_FALSE(budget.exhausted());
  EXPECT_TRUE(budget.try_hold(25, true)) << "every byte given back";
}

// A refusal counts against the budget that had no room: the small one while it is full, else
// the bound for all callers.
TEST(CallerBudget, RefusalsAreCountedByTheBudgetThatRefused) {
  metrics::enable();
  const auto base = metrics::snapshot().budget_refusals;
  CallerBudget budget(10, 25);
  auto refusals = [&] {
    const auto now = metrics::snapshot().budget_refusals;
    return std::vector<std::uint64_t>{now[0] - base[0], now[1] - base[1]};
  };
  auto small = budget.try_hold(8, false);
  EXPECT_FALSE(budget.try_hold(3, false));
  EXPECT_EQ(refusals(), (std::vector<std::uint64_t>{1, 0}));
  auto large = budget.try_hold(16, true);
  EXPECT_FALSE(budget.try_hold(2, false)) << "fits the small budget, not the bound for all";
  EXPECT_FALSE(budget.try_hold(2, true));
  EXPECT_EQ(refusals(), (std::vector<std::uint64_t>{1, 2}));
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

// Holds and tickets of callers with the token on a budget of 10 bytes, each known by the
// order it was made in; a ticket's wake-up records its number.
struct Queue {
  // Destroyed last: a ticket or hold that goes may wake another.
  std::vector<std::size_t> woken;
  CallerBudget budget{10, 10};
  std::vector<std::optional<CallerBudget::Hold>> holds;
  std::vector<CallerBudget::Ticket> tickets;

  Queue() { tickets.reserve(16); }

  void hold(std::size_t bytes) {
    holds.push_back(budget.try_hold(bytes, true));
    ASSERT_TRUE(holds.back()) << bytes << " bytes";
  }
  void wait(std::size_t bytes) {
    const std::size_t number = tickets.size();
    tickets.push_back(budget.wait_for(bytes, [this, number] { woken.push_back(number); }));
  }
  // The tickets that give their hold now, in order; each is then spent.
  std::vector<std::size_t> take_all() {
    std::vector<std::size_t> taken;
    for (std::size_t i = 0; i < tickets.size(); ++i) {
      if (auto hold = tickets[i].take()) {
        taken.push_back(i);
        holds.push_back(std::move(hold));
      }
    }
    return taken;
  }
};

TEST(CallerBudget, WaitersGetRoomInTheOrderTheyAskedAsSoonAsThereIsRoom) {
  struct Case {
    std::string name;
    std::vector<std::size_t> held;     // before anyone waits
    std::vector<std::size_t> waiting;  // in the order they ask
    std::size_t released;              // which of `held` goes
    std::vector<std::size_t> granted;  // the tickets woken and granted, in order
  };
  const std::vector<Case> cases{
      {"the first that fits and those behind it that fit too", {10}, {4, 5, 3}, 0, {0, 1}},
      {"a later, smaller one does not overtake", {6, 4}, {7, 1}, 1, {}},
      {"room for the first alone", {5, 5}, {5, 5}, 0, {0}},
      {"the room is for the first, however small the rest", {2, 8}, {9, 1}, 1, {}},
  };
  for (const auto& c : cases) {
    Queue q;
    for (const std::size_t bytes : c.held) q.hold(bytes);
    for (const std::size_t bytes : c.waiting) q.wait(bytes);
    EXPECT_TRUE(q.woken.empty()) << c.name;
    EXPECT_TRUE(q.take_all().empty()) << c.name << ": nobody had room before the release";
    EXPECT_FALSE(q.budget.try_hold(1, true)) << c.name << ": a new hold joins the queue";
    q.holds[c.released].reset();
    EXPECT_EQ(q.woken, c.granted) << c.name;
    EXPECT_EQ(q.take_all(), c.granted) << c.name;
  }
}

TEST(CallerBudget, AWaitersBytesAreReservedByTheReleaseThatMakesRoom) {
  Queue q;
  q.hold(10);
  q.wait(6);
  q.holds[0].reset();
  ASSERT_EQ(q.woken, std::vector<std::size_t>{0});
  EXPECT_FALSE(q.budget.try_hold(5, true)) << "4 left: the 6 are the ticket's before it is taken";
  EXPECT_TRUE(q.budget.try_hold(4, true));
  EXPECT_EQ(q.take_all(), std::vector<std::size_t>{0});
  EXPECT_TRUE(q.take_all().empty()) << "a spent ticket gives nothing more";
}

TEST(CallerBudget, ADroppedTicketLeavesTheQueueAndGivesBackWhatWasReserved) {
  struct Case {
    std::string name;
    std::size_t released;  // which hold goes before ticket 0 is dropped
    std::vector<std::size_t> woken_before;
    std::vector<std::size_t> woken_after;  // once ticket 0 is dropped
  };
  const std::vector<Case> cases{
      {"dropped while it waits: the one behind it moves up", 0, {}, {1}},
      {"dropped when granted and not taken: its room goes on", 1, {0}, {0, 1}},
  };
  for (const auto& c : cases) {
    Queue q;
    q.hold(3);
    q.hold(7);
    q.wait(7);  // 0
    q.wait(3);  // 1: behind 0, whatever room there is
    q.holds[c.released].reset();
    EXPECT_EQ(q.woken, c.woken_before) << c.name;
    q.tickets[0] = CallerBudget::Ticket();
    EXPECT_EQ(q.woken, c.woken_after) << c.name;
    EXPECT_EQ(q.take_all(), std::vector<std::size_t>{1}) << c.name;
  }
  // A dropped ticket is never woken, and the queue it leaves holds no new call back.
  Queue q;
  q.hold(10);
  q.wait(5);
  q.tickets.clear();
  q.holds.clear();
  EXPECT_TRUE(q.woken.empty());
  EXPECT_TRUE(q.budget.try_hold(10, true));
}

TEST(CallerBudget, ExhaustedByTheBytesHeldAloneAndEmptyMessagesNeverWait) {
  Queue q;
  q.hold(4);
  q.hold(6);
  EXPECT_TRUE(q.budget.exhausted());
  EXPECT_TRUE(q.budget.try_hold(0, true)) << "with the token, while full";
  q.wait(5);  // 0
  q.holds[0].reset();
  EXPECT_FALSE(q.budget.exhausted()) << "a waiter is not a hold";
  EXPECT_TRUE(q.budget.try_hold(0, true)) << "with the token, while one waits";
  EXPECT_TRUE(q.budget.try_hold(0, false)) << "without the token, while one waits";
  q.wait(0);  // 1
  EXPECT_EQ(q.take_all(), std::vector<std::size_t>{1}) << "an empty ticket is granted at once";
  EXPECT_TRUE(q.woken.empty());
  q.holds[1].reset();
  EXPECT_EQ(q.woken, std::vector<std::size_t>{0});
}

TEST(CallerBudget, WaitersOnManyThreadsAllGetTheirHoldAndGiveItBack) {
  constexpr std::size_t kThreads = 8;
  constexpr int kRounds = 2000;
  CallerBudget budget(10, 10);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&budget, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Shared with the wake-up, which may still run after the hold was taken.
        struct Signal {
          std::mutex mutex;
          std::condition_variable woken;
          bool granted = false;
        };
        auto signal = std::make_shared<Signal>();
        auto ticket = budget.wait_for(1 + (t + round) % 6, [signal] {
          std::lock_guard lock(signal->mutex);
          signal->granted = true;
          signal->woken.notify_one();
        });
        auto hold = ticket.take();
        if (!hold) {
          std::unique_lock lock(signal->mutex);
          ASSERT_TRUE(signal->woken.wait_for(lock, std::chrono::seconds(10),
                                             [&] { return signal->granted; }));
          lock.unlock();
          hold = ticket.take();
        }
        ASSERT_TRUE(hold);
        std::this_thread::yield();  // held a moment, so that others must wait
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(budget.try_hold(10, false)) << "everything was given back";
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
