#pragma once
// Diagnostic renderings of the protocol messages, as they appear in log fields.

#include <optional>
#include <string>

#include "nimbrel_runner.pb.h"

namespace nprh {

// Job { runner_name: "r", job_id: 5 }; a long name is cut: "rrr"... (4194304 bytes)
[[nodiscard]] std::string render(const nimbrel::runner::Job& job);
// None, or Some(Job { runner_name: "r", job_id: 5 })
[[nodiscard]] std::string render_optional_job(const nimbrel::runner::LaunchJobRequest& request);
// PaasResourceJobStatus { running: true, exit_code: 0 }
[[nodiscard]] std::string render(const nimbrel::runner::PaasResourceJobStatus& status);
// CanTakeJobRequest
[[nodiscard]] std::string render(const nimbrel::runner::CanTakeJobRequest& request);

}  // namespace nprh
