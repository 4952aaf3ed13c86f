/*
 * Turns one request into a series of status polls and maps how they end to an exit status. A
 * single end time, fixed before the first poll, bounds both the calls and the sleeps between them.
 * The outcome is filled in as polling goes on, so a timeout or a failed poll still returns the
 * last status received.
 */
#include "ctl_wait.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace nprh::ctl {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds left_until(Clock::time_point end) {
  // Rounds up and never goes below 1 ms, even once `end` has passed: 2.3 ms left gives 3 ms.
  return std::max(milliseconds{1}, std::chrono::ceil<milliseconds>(end - Clock::now()));
}

}  // namespace

WaitOutcome wait_for_job(const Call& call, CallRequest request) {
  request.args.command = Command::status;
  request.specification.clear();  // a launch's payload, not needed for polls
  request.config.clear();
  const std::optional<milliseconds> timeout = request.args.timeout;
  // Without a timeout the end is so far off that the call deadline and the interval win each
  // std::min below.
  const Clock::time_point give_up = timeout ? Clock::now() + *timeout : Clock::time_point::max();
  WaitOutcome outcome;
  const auto timed_out = [&] {
    outcome.exit_status = kExitTimedOut;
    outcome.error = Status{StatusCode::deadline_exceeded,
                           fmt::format("the job still runs after --timeout {} s",
                                       static_cast<double>(timeout->count()) / 1000)};
    return outcome;
  };

  for (;;) {
    request.deadline = std::min<milliseconds>(kCallDeadline, left_until(give_up));
    auto answer = call(request);
    if (!answer) {
      const StatusCode code = answer.error().code;
      // A poll cut short by the timeout counts as the timeout; one that expires earlier is a
      // failed call.
      if (code == StatusCode::deadline_exceeded && timeout && Clock::now() >= give_up)
        return timed_out();
      outcome.exit_status = code == StatusCode::not_found ? kExitUnknownJob : kExitCallFailed;
      outcome.error = std::move(answer).error();
      return outcome;
    }
    const auto* status = std::get_if<StatusAnswer>(&answer.value());
    if (status == nullptr) {
      outcome.exit_status = kExitCallFailed;
      outcome.error = Status{StatusCode::internal, "the status call answered something else"};
      return outcome;
    }
    outcome.last_status = *status;
    if (!status->running) {
      outcome.exit_status = status->exit_code == 0 ? kExitSuccess : kExitJobFailed;
      return outcome;
    }
    if (timeout && Clock::now() >= give_up) return timed_out();
    // With a 5 s interval, a 12 s timeout and quick answers, polls start at about 0, 5, 10 and 12
    // s.
    std::this_thread::sleep_for(std::min(request.args.interval, left_until(give_up)));
  }
}

}  // namespace nprh::ctl
