#include "http1/budget_wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace nprh::http1 {

namespace asio = boost::asio;

BudgetWait::BudgetWait(const asio::any_io_executor& executor)
    : timer_(
          std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max())) {}

asio::awaitable<std::optional<CallerBudget::Hold>> BudgetWait::hold(CallerBudget& budget,
                                                                    std::size_t bytes) {
  if (cancelled_) co_return std::nullopt;
  // Its place in the queue is left when the ticket goes, whichever way this ends.
  auto ticket =
      budget.wait_for(bytes, [weak = std::weak_ptr(timer_), executor = timer_->get_executor()] {
        // Posted, so that the cancel runs on the connection's thread, after the wait below
        // has begun.
        asio::post(executor, [weak] {
          if (auto timer = weak.lock()) timer->cancel();
        });
      });
  while (!cancelled_) {
    if (auto hold = ticket.take()) co_return hold;
    // A wake-up left over from an earlier wait ends this one early: it looks again.
    co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return std::nullopt;
}

void BudgetWait::cancel() {
  cancelled_ = true;
  timer_->cancel();
}

}  // namespace nprh::http1
