#pragma once
// The process-wide, one-shot shutdown signal. Copies share one state; cancel() is atomic,
// idempotent and safe from any thread, and wakes every waiter. A wait supports per-operation
// cancellation, so it can be raced against another wait with the awaitable `||` operator.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>

namespace nprh {

class ShutdownToken {
 public:
  ShutdownToken();

  void cancel() const;
  [[nodiscard]] bool is_cancelled() const noexcept;

  // Completes with no error once the token is cancelled (at once if it already is), or with
  // operation_aborted when the wait itself is cancelled.
  template <class CompletionToken = boost::asio::use_awaitable_t<>>
  auto async_wait(CompletionToken&& token = {}) const {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [state = state_](auto handler) { start_wait(state, std::move(handler)); }, token);
  }

  // Called once, on the cancelling thread, when the token is cancelled; at once, on the
  // calling thread, if it already is. For code outside the coroutines, such as the readiness
  // notification's "stopping".
  void on_cancel(std::function<void()> callback) const;

 private:
  struct State;
  using Waker = std::function<void(boost::system::error_code)>;

  // Registers the waker and sets `id` for remove_waiter; false, registering nothing, when the
  // token is already cancelled.
  static bool add_waiter(const std::shared_ptr<State>& state, std::uint64_t& id, Waker waker);
  // Removes a waiter that has not been woken yet; false if it already was.
  static bool remove_waiter(const std::shared_ptr<State>& state, std::uint64_t id);

  template <class Handler>
  static void start_wait(const std::shared_ptr<State>& state, Handler handler) {
    // The handler is move-only and the waiter list holds copyable callbacks, so it lives in a
    // shared box that exactly one of "woken", "already cancelled" or "wait cancelled" empties.
    auto executor = boost::asio::get_associated_executor(handler);
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    struct Box {
      Handler handler;
      boost::asio::executor_work_guard<decltype(executor)> work;
    };
    auto box =
        std::make_shared<Box>(Box{std::move(handler), boost::asio::make_work_guard(executor)});
    auto complete = [box](boost::system::error_code ec) {
      auto ex = box->work.get_executor();
      boost::asio::post(ex, [box, ec]() mutable {
        auto h = std::move(box->handler);
        box->work.reset();
        std::move(h)(ec);
      });
    };
    std::uint64_t id = 0;
    if (!add_waiter(state, id, complete)) {
      complete({});
      return;
    }
    if (slot.is_connected()) {
      slot.assign([state, id, complete](boost::asio::cancellation_type) {
        if (remove_waiter(state, id)) complete(boost::asio::error::operation_aborted);
      });
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace nprh
