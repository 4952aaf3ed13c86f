// The exit after SIGTERM waits for the runners it terminated.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>

#include "nimbrel_runner.grpc.pb.h"
#include "support/daemon.hpp"
#include "support/files.hpp"
#include "support/wait.hpp"

namespace nprh::test {
namespace {

// Launches one job over gRPC and returns once its runner has written its pid.
pid_t launch_and_wait_for_runner(Daemon& daemon, const std::filesystem::path& pid_file) {
  auto stub = nimbrel::runner::PAASResourceRunner::NewStub(
      grpc::CreateChannel(daemon.address(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  context.AddMetadata("authorization", "Bearer " + std::string(kTestToken));
  context.set_deadline(std::chrono::system_clock::now() + 20s);
  nimbrel::runner::LaunchJobRequest request;
  request.mutable_job()->set_runner_name("grace");
  request.mutable_job()->set_job_id(1);
  nimbrel::runner::LaunchJobResponse response;
  const auto status = stub->LaunchJob(&context, request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();

  pid_t pid = 0;
  if (wait_until(
          [&] {
            std::ifstream in(pid_file);
            return in >> pid && pid > 0;
          },
          20s))
    return pid;
  ADD_FAILURE() << "the runner did not start";
  return -1;
}

// A runner that ends on its SIGTERM is waited for, not the grace. That the grace bounds the wait
// for one that does not is shown in-process with a short grace (tests/unit/app/
// exit_waits_test.cpp): at the daemon's 10 s it would hold the suite that long.
TEST(ChildGrace, ExitWaitsForTerminatedRunnersNotForTheGrace) {
  TempDir dir;
  const auto pid_file = dir.path() / "runner.pid";
  const auto runner = dir.path() / "runner";
  // The pid file is written whole by a rename, so a reader never sees half a number.
  write_script(runner, "echo $$ > '" + pid_file.string() + ".tmp' && mv '" + pid_file.string() +
                           ".tmp' '" + pid_file.string() + "'\nexec sleep 60");
  Daemon::Options options;
  options.runner = runner;
  Daemon daemon(std::move(options));
  const pid_t runner_pid = launch_and_wait_for_runner(daemon, pid_file);
  ASSERT_GT(runner_pid, 0);

  const auto signalled = std::chrono::steady_clock::now();
  const auto status = daemon.terminate(30s);
  const auto waited = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(status, 0) << daemon.process().stderr_text();
  EXPECT_LT(waited, 9s) << "no need to wait out the grace";
  EXPECT_NE(::kill(runner_pid, 0), 0) << "the runner should be gone";
}

}  // namespace
}  // namespace nprh::test
