#pragma once
// Notices an activity of a connection that goes a bound without progress: an answer's write
// that has not completed, or a body read that brings no byte. The timer is armed lazily: it is
// set when an activity starts and nothing is pending, and a wake-up that finds the activity
// over, or started again since, is the only cost; so a connection that answers thousands of
// requests a second sets it about once per bound, not once per request. On one executor, which runs
// the stall's callback; a stall fires at most once per start().

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace nprh::http1 {

// How long a REST connection's activities may take before it is closed.
struct StallLimits {
  // An answer's write, from its start to its end: a peer that does not read its answers
  // would otherwise keep its connection, and the drain, open for as long as it likes.
  std::chrono::steady_clock::duration write = std::chrono::seconds(10);
  // A read of a body that holds room in the caller budget, without a byte: the caller that
  // stops sending would otherwise keep that room from everyone else.
  std::chrono::steady_clock::duration held_body = std::chrono::seconds(10);
  // In the drain, what a request still arriving gets to arrive: it has changed nothing yet,
  // and a caller that never finishes it must not hold the exit.
  std::chrono::steady_clock::duration drain_arrival = std::chrono::seconds(5);
};

class StallTimer {
 public:
  using Clock = std::chrono::steady_clock;

  StallTimer(const boost::asio::any_io_executor& executor, Clock::duration limit);
  StallTimer(const StallTimer&) = delete;
  StallTimer& operator=(const StallTimer&) = delete;
  // The callback is never called after this.
  ~StallTimer();

  // What a stall does (closing the connection, as a rule).
  void on_stall(std::function<void()> callback);

  // The activity begins, and its clock with it.
  void start();
  // It is over.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the pending wake-up
};

}  // namespace nprh::http1
