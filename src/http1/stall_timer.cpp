#include "http1/stall_timer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <utility>

namespace nprh::http1 {

struct StallTimer::State : std::enable_shared_from_this<State> {
  State(const boost::asio::any_io_executor& executor, Clock::duration limit)
      : timer(executor), limit(limit) {}

  void arm(Clock::time_point at) {
    armed = true;
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      self->armed = false;
      if (!ec) self->woken();
    });
  }

  void woken() {
    if (!active) return;
    const auto deadline = since + limit;
    if (Clock::now() < deadline) {
      arm(deadline);
      return;
    }
    active = false;
    if (callback) {
      auto run = callback;  // may destroy the owner
      run();
    }
  }

  boost::asio::steady_timer timer;
  const Clock::duration limit;
  Clock::time_point since;
  bool active = false;
  bool armed = false;
  std::function<void()> callback;
};

StallTimer::StallTimer(const boost::asio::any_io_executor& executor, Clock::duration limit)
    : state_(std::make_shared<State>(executor, limit)) {}

StallTimer::~StallTimer() {
  state_->callback = nullptr;
  state_->active = false;
  state_->timer.cancel();
}

void StallTimer::on_stall(std::function<void()> callback) {
  state_->callback = std::move(callback);
}

void StallTimer::start() {
  state_->active = true;
  state_->since = Clock::now();
  if (!state_->armed) state_->arm(state_->since + state_->limit);
}

void StallTimer::stop() {
  state_->active = false;
}

}  // namespace nprh::http1
