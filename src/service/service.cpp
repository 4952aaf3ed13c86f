#include "service/service.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/debug_text.hpp"
#include "common/os_error.hpp"
#include "metrics/counts.hpp"
#include "service/blocking_pool.hpp"
#include "service/job_files.hpp"
#include "service/job_locks.hpp"
#include "service/job_registry.hpp"
#include "service/process.hpp"
#include "service/proto_text.hpp"
#include "service/shutdown_waits.hpp"

namespace nprh {

namespace runner = nimbrel::runner;

namespace {

// File writes and process starts block; they run on these threads, never on the runtime's.
// Enough that launches held up by a slow disk leave room for the others, few enough that
// a storm of such launches is refused rather than piling up threads.
constexpr std::size_t kMaxBlockingThreads = 64;

// Compares every byte whatever the earlier ones were, so the time taken tells nothing about
// where a wrong token differs.
bool equal_in_constant_time(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

Status io_failure(const FileError& failure, std::string_view create_context) {
  if (failure.step == FileError::Step::create) {
    return Status{StatusCode::internal,
                  fmt::format("{}{}", create_context, os_error_text(failure.error))};
  }
  return Status{status_code_for_io_error(failure.error.value()), os_error_text(failure.error)};
}

// The blocking half of a launch: both files, then the child.
Result<Child> write_files_and_spawn(const Config& config, const FileStepGate& gate,
                                    const runner::LaunchJobRequest& request) {
  const runner::Job& job = request.job();
  const std::string payload_path = path_in(config.jobs_directory, job_file_name(job));
  if (auto written = write_file(payload_path, request.specification(), gate); !written) {
    return io_failure(written.error(), "Error writing job details to file system: ");
  }
  const std::string config_path = path_in(config.jobs_directory, config_file_name(job));
  if (auto written = write_file(config_path, request.config(), gate); !written) {
    return io_failure(written.error(), "Error writing runner config to file system: ");
  }
  const std::vector<std::string> argv{config.nimbrel_runner_executable, "exec-fetched-job",
                                      "--config", config_path, payload_path};
  auto spawned =
      spawn_child(config.nimbrel_runner_executable, argv, environment_without(kTokenVariable));
  if (!spawned) {
    return Status{StatusCode::internal,
                  fmt::format("Error spawning subprocess: {}", os_error_text(spawned.error()))};
  }
  return std::move(*spawned);
}

// The blocking half of a launch, on a thread of `pool`; nothing thrown there may cut the
// launch short without an answer. Completes with nothing when the pool has no thread free.
// What can throw on the launch's side is done before the awaited initiation, where a throw
// would not reach the launch.
boost::asio::awaitable<std::optional<Result<Child>>> prepare_blocking(
    BlockingPool& pool, std::shared_ptr<const Config> config, const FileStepGate* gate,
    const LaunchStepHook& hook, std::shared_ptr<const runner::LaunchJobRequest> request) {
  if (hook) hook(LaunchStep::pool_hand_over);
  using Signature = void(std::optional<Result<Child>>);
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, Signature>(
      [&pool, config = std::move(config), gate,
       request = std::move(request)](auto handler) mutable {
        using Handler = decltype(handler);
        // Shared, because the pool takes copyable work and the handler moves only.
        auto waiting = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto executor = boost::asio::get_associated_executor(**waiting);
        auto complete = [waiting, work = boost::asio::make_work_guard(executor)](
                            std::optional<Result<Child>> result) mutable {
          boost::asio::post(work.get_executor(), [waiting, result = std::move(result)]() mutable {
            (std::move(**waiting))(std::move(result));
          });
          work.reset();
        };
        const bool started = pool.try_run([config, gate, request, complete]() mutable {
          try {
            complete(write_files_and_spawn(*config, *gate, *request));
          } catch (const std::exception& e) {
            complete(
                Status{StatusCode::internal, fmt::format("Error launching job: {}", e.what())});
          }
        });
        if (!started) complete(std::nullopt);
      },
      boost::asio::use_awaitable);
}

}  // namespace

// The caller's side of a launch: called once with the launch's answer, which it delivers on
// the caller's executor. The launch goes on after it, as its child's supervision. Dropped
// unanswered (the launch ended by an exception), it answers itself, so that no caller waits
// for ever.
class LaunchAnswer {
 public:
  using Send = std::function<void(Result<runner::LaunchJobResponse>)>;
  explicit LaunchAnswer(Send send) : send_(std::move(send)) {}
  LaunchAnswer(LaunchAnswer&&) noexcept = default;
  LaunchAnswer& operator=(LaunchAnswer&&) = delete;
  ~LaunchAnswer() {
    if (!send_) return;
    try {
      (*this)(Status{StatusCode::internal, "launch did not complete"});
    } catch (const std::exception&) {
      // Nothing left to tell the caller with.
    }
  }

  void operator()(Result<runner::LaunchJobResponse> result) {
    if (auto send = std::exchange(send_, nullptr)) send(std::move(result));
  }

 private:
  Send send_;
};

struct PaasResourceRunnerImpl::Shared {
  Shared(std::shared_ptr<const Config> config, ShutdownToken token, ServiceSettings settings)
      : config(std::move(config)),
        file_step_gate(std::move(settings.file_step_gate)),
        launch_step_hook(std::move(settings.launch_step_hook)),
        child_grace(settings.child_grace),
        config_text(to_string(*this->config)),
        shutdown_token(std::move(token)) {}

  std::shared_ptr<const Config> config;
  const FileStepGate file_step_gate;
  const LaunchStepHook launch_step_hook;
  const std::chrono::milliseconds child_grace;
  // The configuration never changes: its text for debug_string (every gRPC capacity query
  // logs it) is made once.
  const std::string config_text;
  ShutdownToken shutdown_token;
  JobRegistry registry;
  JobLocks job_locks;
  ShutdownWaits shutdown_waits;
  const std::shared_ptr<CallerBudget> caller_budget = std::make_shared<CallerBudget>();
  // Last: its destructor joins the threads, which must not outlive what they use.
  BlockingPool blocking{kMaxBlockingThreads};
};

PaasResourceRunnerImpl::PaasResourceRunnerImpl(std::shared_ptr<const Config> config,
                                               ShutdownToken shutdown_token,
                                               ServiceSettings settings)
    : shared_(std::make_shared<Shared>(std::move(config), std::move(shutdown_token),
                                       std::move(settings))) {}

Result<Authorized> PaasResourceRunnerImpl::check_authorization(std::string_view presented) const {
  if (equal_in_constant_time(presented, shared_->config->auth_token)) return Authorized{};
  return Status{StatusCode::permission_denied, kWrongAuthorization};
}

// Waits for the child's exit or the shutdown, whichever comes first, and owns the child all
// the while. At shutdown the job's entry is left reading running. Made before the child is
// started, so that `child` is set by the time it runs; `hold` is the launch's place in what
// the exit waits for, given back when this ends (or is dropped without having run).
boost::asio::awaitable<void> PaasResourceRunnerImpl::supervise(std::shared_ptr<Shared> shared,
                                                               std::optional<Child>& child,
                                                               WrappedJob key,
                                                               ShutdownWaits::Hold hold) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The exit is recorded in the handler that reaps the child, before the race below has
  // cancelled the token's wait (a turn of the runtime's queue): a status query already queued
  // there sees the job ended. False when the wait was cancelled.
  auto record_exit = [](Shared& shared, Child& child,
                        const WrappedJob& key) -> boost::asio::awaitable<bool> {
    const auto waited = co_await child.wait();
    if (waited.has_value()) {
      shared.registry.child_ended(key, waited.value());
      co_return true;
    }
    if (waited.error() == boost::asio::error::operation_aborted) co_return false;
    log::event(log::Level::warn, log::kTargetProcess,
               fmt::format("Error waiting for the runner of {}: {}", render(key.job()),
                           os_error_text(waited.error())));
    shared.registry.child_ended(key, -1);
    co_return true;
  };
  // The child's wait first, then the token's; a cancelled wait counts as the shutdown.
  auto first = co_await (record_exit(*shared, *child, key) || shared->shutdown_token.async_wait());
  if (const bool* ended = std::get_if<0>(&first); ended != nullptr && *ended) co_return;
  hold.signalled();
  log::event(log::Level::warn, log::kTargetService,
             "General shutdown required, terminating child process with SIGTERM");
  co_await terminate(std::move(*child));
}

// The launch's steps up to its child's start, in the launch's span: the child, or the
// launch's answer. `supervision` is made on the way, before the child is started.
boost::asio::awaitable<Result<Child>> PaasResourceRunnerImpl::start_child(
    std::shared_ptr<Shared> shared, runner::LaunchJobRequest request, std::optional<Child>& child,
    std::optional<boost::asio::awaitable<void>>& supervision) {
  log::Span span(log::Level::info, log::kTargetService, "launch_job",
                 {{"job", render_optional_job(request)}});
  span.event(log::Level::info, "Processing");
  if (!request.has_job()) {
    co_return Status{StatusCode::invalid_argument, "passing a job is required!"};
  }
  // The name becomes part of two file names: it must not lead out of the jobs directory, and
  // a NUL would cut the path short and name another file.
  if (request.job().runner_name().find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    co_return Status{StatusCode::invalid_argument,
                     "runner name must not contain \"/\" or a NUL character"};
  }

  // Shared with the blocking work, which must not depend on this frame's life.
  const auto owned = std::make_shared<const runner::LaunchJobRequest>(std::move(request));
  std::optional<Result<Child>> prepared;
  try {
    if (shared->launch_step_hook) shared->launch_step_hook(LaunchStep::supervision);
    supervision.emplace(supervise(shared, child, WrappedJob(owned->job()),
                                  shared->shutdown_waits.launch_started()));
    auto idle = span.idle();
    // Launches of one job take turns here, on the runtime: one that waits for its turn holds
    // none of the blocking threads, which the launches of other jobs need.
    const auto serialised = co_await shared->job_locks.lock(owned->job());
    prepared = co_await prepare_blocking(shared->blocking, shared->config, &shared->file_step_gate,
                                         shared->launch_step_hook, owned);
  } catch (const std::exception& e) {
    // Nothing was started: the supervision, if made, goes unused, and its hold with it.
    metrics::count_launch(metrics::LaunchResult::failed);
    co_return Status{StatusCode::internal, fmt::format("Error launching job: {}", e.what())};
  }
  if (!prepared || !prepared->ok()) metrics::count_launch(metrics::LaunchResult::failed);
  if (!prepared) {
    co_return Status{StatusCode::internal,
                     fmt::format("Error launching job: all {} threads for writing job files and "
                                 "starting runners are busy",
                                 kMaxBlockingThreads)};
  }
  if (prepared->ok()) {
    shared->registry.child_started(owned->job());
    metrics::count_launch(metrics::LaunchResult::started);
  }
  co_return std::move(*prepared);
}

// The launch itself, spawned apart from its caller: once started it runs to its end even when
// the caller is cancelled, and after answering it stays on as its child's supervision, so
// that no step between the child's start and its supervision can fail.
boost::asio::awaitable<void> PaasResourceRunnerImpl::launch(std::shared_ptr<Shared> shared,
                                                            runner::LaunchJobRequest request,
                                                            LaunchAnswer answer) {
  std::optional<Child> child;
  std::optional<boost::asio::awaitable<void>> supervision;
  auto started = co_await start_child(shared, std::move(request), child, supervision);
  if (!started.ok()) {
    answer(std::move(started).error());
    co_return;
  }
  child.emplace(std::move(started).value());
  // The child runs: whatever becomes of the answer, it is supervised.
  try {
    answer(runner::LaunchJobResponse{});
  } catch (const std::exception&) {
    // The caller is not told; the job's status still shows the launch.
  }
  // The answer, posted above, goes out first: the supervision's start (registering the child's
  // pidfd, four system calls) holds up nothing the caller needs.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_await std::move(*supervision);
}

boost::asio::awaitable<Result<runner::LaunchJobResponse>> PaasResourceRunnerImpl::inner_launch_job(
    runner::LaunchJobRequest request) const {
  using Signature = void(std::optional<Result<runner::LaunchJobResponse>>);
  // Nothing is connected to the caller's cancellation: the launch runs to its answer. It runs
  // where its caller does, so that it needs no other thread to answer.
  auto result =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, Signature>(
          [this, &request](auto handler) {
            // Shared, because the answer is a copyable callback and the handler moves only.
            auto waiting = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
            auto executor = boost::asio::get_associated_executor(**waiting);
            LaunchAnswer answer([waiting, work = boost::asio::make_work_guard(executor)](
                                    Result<runner::LaunchJobResponse> result) mutable {
              boost::asio::post(work.get_executor(),
                                [waiting, result = std::move(result)]() mutable {
                                  (std::move(**waiting))(std::move(result));
                                });
              work.reset();
            });
            boost::asio::co_spawn(executor, launch(shared_, std::move(request), std::move(answer)),
                                  boost::asio::detached);
          },
          boost::asio::use_awaitable);
  if (!result) co_return Status{StatusCode::internal, "launch did not complete"};
  co_return std::move(*result);
}

Result<runner::PaasResourceJobStatus> PaasResourceRunnerImpl::inner_job_status(
    const runner::Job& job) const {
  // The span's lines go out together, once it has closed.
  const log::LineBatch lines;
  log::Span span(log::Level::info, log::kTargetService, "job_status", {{"job", render(job)}});
  span.event(log::Level::info, "Processing");
  if (auto status = shared_->registry.status(job)) return std::move(*status);
  return Status{StatusCode::not_found, "No such job"};
}

Result<runner::ForgetJobResponse> PaasResourceRunnerImpl::inner_forget_job(
    const runner::Job& job) const {
  // The span's lines go out together, once it has closed.
  const log::LineBatch lines;
  log::Span span(log::Level::info, log::kTargetService, "forget_job", {{"job", render(job)}});
  span.event(log::Level::info, "Processing");
  runner::ForgetJobResponse response;
  switch (shared_->registry.forget(job)) {
    case ForgetOutcome::absent:
      response.set_found(false);
      break;
    case ForgetOutcome::removed:
      response.set_found(true);
      break;
    case ForgetOutcome::still_running:
      return Status{StatusCode::invalid_argument,
                    fmt::format("Cannot forget job {}, as it is still running", job.job_id())};
  }
  return response;
}

Result<runner::CanTakeJobResponse> PaasResourceRunnerImpl::inner_can_take_job(
    const log::Span* parent) const {
  // The span's lines go out together, once it has closed.
  const log::LineBatch lines;
  log::Span span(log::Level::info, log::kTargetService, "can_take_job", {}, parent);
  span.event(log::Level::info, "Processing");
  runner::CanTakeJobResponse response;
  response.set_can_take(shared_->registry.size() == 0);
  return response;
}

std::string PaasResourceRunnerImpl::debug_string() const {
  std::string text;
  append_debug_string(text);
  return text;
}

void PaasResourceRunnerImpl::append_debug_string(std::string& out) const {
  const std::string jobs = shared_->registry.debug_string();
  append_concatenated(out, {"PaasResourceRunnerImpl { config: ", shared_->config_text,
                            ", jobs: ", jobs, ", shutdown_token: ShutdownToken { is_cancelled: ",
                            shared_->shutdown_token.is_cancelled() ? "true" : "false", " } }"});
}

std::shared_ptr<CallerBudget> PaasResourceRunnerImpl::caller_budget() const noexcept {
  return shared_->caller_budget;
}

void PaasResourceRunnerImpl::wait_for_children() const {
  shared_->shutdown_waits.wait(shared_->child_grace);
}

}  // namespace nprh
