#pragma once
// A service object on a small multi-threaded runtime, with a temporary jobs directory and fake
// runner scripts, for driving the operations directly.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/proto_text.hpp"
#include "service/service.hpp"
#include "support/files.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace nprh::test {

namespace runner = nimbrel::runner;
using namespace std::chrono_literals;

inline runner::Job job(std::string runner_name, std::uint64_t job_id) {
  runner::Job j;
  j.set_runner_name(std::move(runner_name));
  j.set_job_id(job_id);
  return j;
}

inline runner::LaunchJobRequest launch_request(const runner::Job& j,
                                               std::string specification = "{}",
                                               std::string config = "[runner]") {
  runner::LaunchJobRequest request;
  *request.mutable_job() = j;
  request.set_specification(std::move(specification));
  request.set_config(std::move(config));
  return request;
}

// The operations' results have no default value, which spawning with a future needs.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> operation) {
  co_return co_await std::move(operation);
}

class ServiceTest : public ::testing::Test {
 protected:
  explicit ServiceTest(int threads = 3) {
    jobs_ = temp_.path() / "jobs";
    std::filesystem::create_directory(jobs_);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { runtime_.run(); });
  }

  ~ServiceTest() override {
    // Ends whatever a test left running: its children get their SIGTERM and are reaped.
    token_.cancel();
    if (service_) service_->wait_for_children();
    work_.reset();
    runtime_.stop();
    for (auto& t : threads_) t.join();
  }

  // The service, built on first use so that a test can set the configuration first.
  PaasResourceRunnerImpl& service() {
    if (!service_) {
      auto config = std::make_shared<Config>();
      config->nimbrel_runner_executable = runner_.string();
      config->jobs_directory = jobs_directory_override_.value_or(jobs_.string());
      config->auth_token = "secret-token";
      service_.emplace(std::move(config), token_,
                       ServiceSettings{.child_grace = child_grace_,
                                       .file_step_gate = file_step_gate_,
                                       .launch_step_hook = launch_step_hook_});
    }
    return *service_;
  }

  // Where to run an operation: a strand of its own on the runtime, as each of the daemon's
  // contexts is one thread. A launch stays on as its child's supervision, whose two waits must
  // not complete on two threads at once.
  auto strand() { return boost::asio::make_strand(runtime_); }

  // Runs one operation on the runtime and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> operation) {
    auto future =
        boost::asio::co_spawn(strand(), as_optional(std::move(operation)), boost::asio::use_future);
    if (future.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not complete";
      std::abort();
    }
    return std::move(*future.get());
  }

  Result<runner::LaunchJobResponse> launch(const runner::LaunchJobRequest& request) {
    return run(service().inner_launch_job(request));
  }
  Result<runner::PaasResourceJobStatus> status(const runner::Job& j) {
    return service().inner_job_status(j);
  }
  Result<runner::ForgetJobResponse> forget(const runner::Job& j) {
    return service().inner_forget_job(j);
  }
  bool can_take() { return service().inner_can_take_job().value().can_take(); }

  // True once the job's entry reads ended.
  bool ended(const runner::Job& j, std::chrono::milliseconds timeout = 10s) {
    return wait_until(
        [&] {
          auto s = status(j);
          return s.ok() && !s.value().running();
        },
        timeout);
  }

  // A runner whose body is `body`; the path is its configured executable (call before the
  // first operation, or rewrite it later).
  void use_runner(std::string_view body) {
    runner_ = temp_.path() / "runner";
    write_script(runner_, body);
  }

  // A runner that runs `setup`, writes its process id to `pid_file()` and then runs `rest`.
  void use_runner_with_pid(std::string_view rest, std::string_view setup = "") {
    use_runner(std::string(setup) + "\necho $$ > " + pid_file().string() + ".tmp; mv " +
               pid_file().string() + ".tmp " + pid_file().string() + "\n" + std::string(rest));
  }
  // Files a launch writes before renaming them to their names: none may be left.
  long temporaries_in_jobs_directory() const {
    return std::count_if(std::filesystem::directory_iterator(jobs_), {}, [](const auto& entry) {
      return entry.path().filename().string().starts_with(".");
    });
  }

  std::filesystem::path pid_file() const { return temp_.path() / "pid"; }
  pid_t wait_for_pid() {
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(pid_file()); }, 10s));
    return static_cast<pid_t>(std::stol(read_file(pid_file())));
  }

  TempDir temp_;
  std::filesystem::path jobs_;
  std::filesystem::path runner_ = "/bin/true";
  std::optional<std::string> jobs_directory_override_;
  // Set before the first operation to hold up or fail a launch's file steps.
  FileStepGate file_step_gate_;
  // Set before the first operation: how long the exit waits for terminated children.
  std::chrono::milliseconds child_grace_ = kChildGrace;
  // Set before the first operation to make a launch throw at one of its steps.
  LaunchStepHook launch_step_hook_;
  ShutdownToken token_;
  boost::asio::io_context runtime_{3};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(runtime_);
  std::vector<std::thread> threads_;
  std::optional<PaasResourceRunnerImpl> service_;
};

}  // namespace nprh::test
