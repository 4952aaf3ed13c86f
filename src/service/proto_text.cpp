/*
 * Formats messages with fmt, where doubled braces print as single ones; the launch request's text
 * embeds the job's own, so a job looks the same in both.
 */
#include "service/proto_text.hpp"

#include <fmt/format.h>

#include "common/debug_text.hpp"

namespace nprh {

std::string render(const nimbrel::runner::Job& job) {
  return fmt::format("Job {{ runner_name: {}, job_id: {} }}",
                     debug_quoted_bounded(job.runner_name()), job.job_id());
}

std::string render_optional_job(const nimbrel::runner::LaunchJobRequest& request) {
  // Needed because protobuf returns a default Job for an unset field, which would print as a job
  // with id 0.
  if (!request.has_job()) return "None";
  return fmt::format("Some({})", render(request.job()));
}

std::string render(const nimbrel::runner::PaasResourceJobStatus& status) {
  return fmt::format("PaasResourceJobStatus {{ running: {}, exit_code: {} }}", status.running(),
                     status.exit_code());
}

std::string render(const nimbrel::runner::CanTakeJobRequest&) {
  return "CanTakeJobRequest";
}

}  // namespace nprh
