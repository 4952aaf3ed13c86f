#pragma once
// Waiting for a job (the wait command, launch --wait): its status is polled every
// --interval until the job has ended, --timeout has run out or a poll has failed. Each end
// has its own exit status, so that a script needs no polling loop of its own.

#include <functional>
#include <optional>

#include "common/status.hpp"
#include "ctl_call.hpp"
#include "ctl_format.hpp"

namespace nprh::ctl {

// The client's exit statuses; the help text and the manual page list them.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitCallFailed = 1;  // also: the daemon cannot be reached
inline constexpr int kExitNotSent = 2;
inline constexpr int kExitJobFailed = 3;
inline constexpr int kExitTimedOut = 4;
inline constexpr int kExitUnknownJob = 5;

using Call = std::function<Result<Answer>(const CallRequest&)>;

struct WaitOutcome {
  int exit_status = kExitSuccess;
  std::optional<StatusAnswer> last_status;  // the last status the daemon answered
  std::optional<Status> error;              // why it ended without the job's end
};

// Polls the status of `request`'s job through `call` until one of the ends above. Every poll
// gets the call deadline, cut to what is left of the timeout.
[[nodiscard]] WaitOutcome wait_for_job(const Call& call, CallRequest request);

}  // namespace nprh::ctl
