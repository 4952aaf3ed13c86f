// Placeholder until the job service lands: an empty registry that launches nothing.
#include "service.hpp"

namespace nprh {

// The state behind the const methods, built once by the constructor. The config pointer must not
// be null: check_authorization() and config() dereference it without a check.
struct PaasResourceRunnerImpl::Shared {
  std::shared_ptr<const Config> config;
  ShutdownToken shutdown_token;
  boost::asio::any_io_executor runtime;
};

PaasResourceRunnerImpl::PaasResourceRunnerImpl(std::shared_ptr<const Config> config,
                                               ShutdownToken shutdown_token,
                                               boost::asio::any_io_executor runtime)
    : shared_(std::make_shared<Shared>(
          Shared{std::move(config), std::move(shutdown_token), std::move(runtime)})) {}

Result<Authorized> PaasResourceRunnerImpl::check_authorization(std::string_view presented) const {
  // The whole text must match: a different case or an added space is refused.
  if (presented == shared_->config->auth_token) return Authorized{};
  return Status{StatusCode::permission_denied, "Wrong authorization"};
}

boost::asio::awaitable<Result<nimbrel::runner::LaunchJobResponse>>
PaasResourceRunnerImpl::inner_launch_job(nimbrel::runner::LaunchJobRequest) const {
  // Refuses without reading the request. The co_return makes this a coroutine, so the status
  // arrives when the caller awaits it.
  co_return Status{StatusCode::unimplemented, "not built yet"};
}

boost::asio::awaitable<Result<nimbrel::runner::PaasResourceJobStatus>>
PaasResourceRunnerImpl::inner_job_status(nimbrel::runner::Job) const {
  // No job is ever launched here, so each id asked for is unknown.
  co_return Status{StatusCode::not_found, "No such job"};
}

boost::asio::awaitable<Result<nimbrel::runner::ForgetJobResponse>>
PaasResourceRunnerImpl::inner_forget_job(nimbrel::runner::Job) const {
  // Succeeds for any job, known or not, so repeating the call does no harm.
  co_return nimbrel::runner::ForgetJobResponse{};
}

boost::asio::awaitable<Result<nimbrel::runner::CanTakeJobResponse>>
PaasResourceRunnerImpl::inner_can_take_job(const log::Span*) const {
  nimbrel::runner::CanTakeJobResponse response;
  // A yes reserves nothing: inner_launch_job() still answers unimplemented.
  response.set_can_take(true);
  co_return response;
}

std::string PaasResourceRunnerImpl::debug_string() const {
  // Fixed text, which keeps the configured token out of debug output.
  return "PaasResourceRunnerImpl";
}
const Config& PaasResourceRunnerImpl::config() const noexcept {
  // The reference is valid only as long as the shared state keeps the config alive.
  return *shared_->config;
}
// Returns at once whatever the timeout, as there are no children.
void PaasResourceRunnerImpl::wait_for_children(std::chrono::milliseconds) const {}

}  // namespace nprh
