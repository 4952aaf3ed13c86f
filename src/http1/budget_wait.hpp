#pragma once
// A REST connection's wait for room in the caller budget, for a caller with the token: the
// body is not read while it waits, so the peer's bytes stay in the kernel's buffers and its
// window (back-pressure). The wait ends when its turn has come and its bytes are reserved, or
// when the connection gives up on the request (cancel()), which leaves the budget's queue.
// Everything of it runs on the connection's executor, which is the awaiting coroutine's; the
// budget's wake-up comes from whichever thread makes the room and is posted there.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "service/caller_budget.hpp"

namespace nprh::http1 {

class BudgetWait {
 public:
  explicit BudgetWait(const boost::asio::any_io_executor& executor);

  // The hold of `bytes`, once they fit; nullopt when cancel() came first.
  boost::asio::awaitable<std::optional<CallerBudget::Hold>> hold(CallerBudget& budget,
                                                                 std::size_t bytes);

  // Ends the wait in progress, and every later one at once.
  void cancel();

 private:
  // Shared with the budget's wake-up, which may run after this wait is gone.
  std::shared_ptr<boost::asio::steady_timer> timer_;
  bool cancelled_ = false;
};

}  // namespace nprh::http1
