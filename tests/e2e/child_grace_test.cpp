// The exit after SIGTERM waits for the runners it terminated, but not without end.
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

TEST(ChildGrace, ExitWaitsForTerminatedRunnersButNotForever) {
  struct Case {
    std::string_view name;
    std::string_view runner_prelude;  // before the runner settles into a long sleep
    bool ignores_sigterm;
  };
  const Case cases[] = {
      {"runner that exits on SIGTERM", "", false},
      {"runner that ignores SIGTERM", "trap '' TERM\n", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto pid_file = dir.path() / "runner.pid";
    const auto runner = dir.path() / "runner";
    // The pid file is written whole by a rename, so a reader never sees half a number.
    write_script(runner, std::string(c.runner_prelude) + "echo $$ > '" + pid_file.string() +
                             ".tmp' && mv '" + pid_file.string() + ".tmp' '" + pid_file.string() +
                             "'\nexec sleep 60");
    Daemon::Options options;
    options.runner = runner;
    Daemon daemon(std::move(options));
    const pid_t runner_pid = launch_and_wait_for_runner(daemon, pid_file);
    ASSERT_GT(runner_pid, 0) << c.name;

    const auto signalled = std::chrono::steady_clock::now();
    const auto status = daemon.terminate(30s);
    const auto waited = std::chrono::steady_clock::now() - signalled;
    EXPECT_EQ(status, 0) << c.name << ": " << daemon.process().stderr_text();
    if (c.ignores_sigterm) {
      // The grace is 10 s; the daemon gave it in full, then left.
      EXPECT_GE(waited, 9s) << c.name;
      EXPECT_EQ(::kill(runner_pid, 0), 0) << c.name << ": the runner should still run";
      ::kill(runner_pid, SIGKILL);  // still the runner this test had the daemon start
    } else {
      EXPECT_LT(waited, 9s) << c.name << ": no need to wait out the grace";
    }
  }
}

}  // namespace
}  // namespace nprh::test
