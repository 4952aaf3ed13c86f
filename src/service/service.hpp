#pragma once
// PaasResourceRunnerImpl: the configuration, the job registry, the shutdown token and the caller
// budget behind both front ends, and the four transport-independent operations. Copies share
// one registry and one budget.
// Operations run on the runtime; file I/O and process starts happen off its threads, and the
// registry lock is held only for a few map operations.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/config.hpp"
#include "common/shutdown_token.hpp"
#include "common/status.hpp"
#include "log/log.hpp"
#include "nimbrel_runner.pb.h"
#include "service/caller_budget.hpp"
#include "service/job_files.hpp"
#include "service/shutdown_waits.hpp"

namespace nprh {

class Child;
class LaunchAnswer;
class WrappedJob;

struct Authorized {};

// Steps of a launch that a unit test can make throw, as they would when memory or threads run
// out: handing its blocking work to the pool, and making its child's supervision.
enum class LaunchStep : unsigned char { pool_hand_over, supervision };
using LaunchStepHook = std::function<void(LaunchStep step)>;

// How long the exit waits for terminated children to be reaped. A child that ignores SIGTERM
// must not hold the daemon forever.
inline constexpr std::chrono::milliseconds kChildGrace{10'000};

// What unit tests set; the daemon leaves every member at its default.
struct ServiceSettings {
  std::chrono::milliseconds child_grace = kChildGrace;
  FileStepGate file_step_gate = {};
  LaunchStepHook launch_step_hook = {};
};

class PaasResourceRunnerImpl {
 public:
  // Each operation runs on its caller's executor, and comes back to it after the blocking
  // work; a launch's child is supervised there too.
  PaasResourceRunnerImpl(std::shared_ptr<const Config> config, ShutdownToken shutdown_token,
                         ServiceSettings settings = {});

  // PERMISSION_DENIED "Wrong authorization" unless `presented_token` equals the configured one.
  [[nodiscard]] Result<Authorized> check_authorization(std::string_view presented_token) const;

  boost::asio::awaitable<Result<nimbrel::runner::LaunchJobResponse>> inner_launch_job(
      nimbrel::runner::LaunchJobRequest request) const;
  // The queries never wait: they answer at once, on the caller's thread.
  [[nodiscard]] Result<nimbrel::runner::PaasResourceJobStatus> inner_job_status(
      const nimbrel::runner::Job& job) const;
  [[nodiscard]] Result<nimbrel::runner::ForgetJobResponse> inner_forget_job(
      const nimbrel::runner::Job& job) const;
  // `parent`: the span the operation's own span nests in (the gRPC method's), if any.
  [[nodiscard]] Result<nimbrel::runner::CanTakeJobResponse> inner_can_take_job(
      const log::Span* parent = nullptr) const;

  // PaasResourceRunnerImpl { config: Config { .. }, jobs: .., shutdown_token: .. }
  [[nodiscard]] std::string debug_string() const;
  // The same, appended to `out`: the capacity query writes it straight into its span.
  void append_debug_string(std::string& out) const;

  // What all callers of this service, on either front end, may make the daemon hold in request
  // bytes: one budget, shared by the copies.
  [[nodiscard]] std::shared_ptr<CallerBudget> caller_budget() const noexcept;

  // At exit: blocks until every supervision task whose child still ran at shutdown has sent
  // its SIGTERM, then until those children are reaped or the child grace has passed.
  void wait_for_children() const;

 private:
  struct Shared;
  static boost::asio::awaitable<void> launch(std::shared_ptr<Shared> shared,
                                             nimbrel::runner::LaunchJobRequest request,
                                             LaunchAnswer answer);
  static boost::asio::awaitable<Result<Child>> start_child(
      std::shared_ptr<Shared> shared, nimbrel::runner::LaunchJobRequest request,
      std::optional<Child>& child, std::optional<boost::asio::awaitable<void>>& supervision);
  static boost::asio::awaitable<void> supervise(std::shared_ptr<Shared> shared,
                                                std::optional<Child>& child, WrappedJob key,
                                                ShutdownWaits::Hold hold);

  std::shared_ptr<Shared> shared_;
};

}  // namespace nprh
