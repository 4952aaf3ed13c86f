// nimbrel-paas-ctl waiting for jobs (wait, launch --wait) against the real daemon in both
// modes, and its hint when it calls a daemon that runs in the other mode.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "e2e/ctl_run.hpp"
#include "support/daemon.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"

namespace nprh::test {
namespace {

class CtlWaitTest : public ::testing::TestWithParam<bool> {
 protected:
  // The mode and the address; for waiting, polls every 50 ms.
  std::vector<std::string> mode_args(const std::string& address, bool waiting = true) const {
    std::vector<std::string> args{"--address", address};
    if (waiting) args.insert(args.end(), {"--interval", "0.05"});
    if (GetParam()) args.insert(args.begin(), "--http1");
    return args;
  }
};

TEST_P(CtlWaitTest, ExitStatusTellsHowTheWaitEnded) {
  TempDir scratch;
  const auto release = scratch.path() / "release";
  // The payload says what the runner does: exit with the number it holds, or hold on until
  // the test creates the release file (at most 30 s) and then exit 0.
  const auto runner = scratch.path() / "runner";
  write_script(runner, "if [ \"$(cat \"$4\")\" = hold ]; then\n  i=0\n  while [ ! -e '" +
                           release.string() +
                           "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                           "  exit 0\nfi\nexit \"$(cat \"$4\")\"");
  const auto config = scratch.path() / "runner.toml";
  std::ofstream(config) << "[runner]\n";
  const auto payload = [&](std::string_view text) {
    const auto path = scratch.path() / (std::string(text) + ".json");
    std::ofstream(path) << text;
    return path.string();
  };

  Daemon::Options options;
  options.http1 = GetParam();
  options.runner = runner;
  Daemon daemon(options);
  const std::string nowhere = "127.0.0.1:" + std::to_string(free_port());

  // Jobs for the wait command, launched beforehand.
  const std::pair<std::string, std::string> launched_before[] = {
      {"10", "0"}, {"11", "5"}, {"12", "hold"}, {"13", "hold"}};
  for (const auto& [id, text] : launched_before) {
    auto args = mode_args(daemon.address(), false);
    args.insert(args.end(),
                {"launch", "r", id, "--specification", payload(text), "--config", config.string()});
    const auto launched = run_ctl(args);
    ASSERT_EQ(launched.exit_status, 0) << launched.err;
  }

  struct Case {
    std::string address;
    std::vector<std::string> args;
    int exit_status;
    std::string out;
    std::string err;  // a prefix of standard error
  };
  const std::string ended_0 = "{\"exit_code\":0,\"running\":false}\n";
  const std::string running = "{\"exit_code\":0,\"running\":true}\n";
  const auto launch_wait = [&](std::string id, std::string text) {
    return std::vector<std::string>{
        "launch", "r", id, "--specification", payload(text), "--config", config.string(), "--wait"};
  };
  const Case cases[] = {
      // launch --wait: the runner exits 0, exits otherwise, or outlasts the timeout.
      {daemon.address(), launch_wait("1", "0"), 0, ended_0, ""},
      {daemon.address(), launch_wait("2", "3"), 3, "{\"exit_code\":3,\"running\":false}\n", ""},
      {daemon.address(),
       [&] {
         auto args = launch_wait("3", "hold");
         args.insert(args.end(), {"--timeout", "0.3"});
         return args;
       }(),
       4, running, "DEADLINE_EXCEEDED: the job still runs after --timeout 0.3 s\n"},
      {nowhere, launch_wait("4", "0"), 1, "", "UNAVAILABLE: "},
      // wait: the same ends for jobs launched before, and a job the daemon does not know.
      {daemon.address(), {"wait", "r", "10"}, 0, ended_0, ""},
      {daemon.address(), {"wait", "r", "11"}, 3, "{\"exit_code\":5,\"running\":false}\n", ""},
      {daemon.address(),
       {"wait", "r", "12", "--timeout=0.2"},
       4,
       running,
       "DEADLINE_EXCEEDED: the job still runs after --timeout 0.2 s\n"},
      {daemon.address(), {"wait", "r", "99"}, 5, "", "NOT_FOUND: No such job\n"},
      {nowhere, {"wait", "r", "10"}, 1, "", "UNAVAILABLE: "},
  };
  for (const auto& c : cases) {
    auto args = mode_args(c.address);
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = run_ctl(args);
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(run.exit_status, c.exit_status) << name << "\n" << run.err;
    EXPECT_EQ(run.out, c.out) << name;
    EXPECT_TRUE(run.err.starts_with(c.err)) << name << "\n" << run.err;
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "") << name;
    }
  }

  // A wait goes on past polls that see the job running, and ends with it: the job is
  // released only once the daemon has logged the first poll of job 13.
  auto args = mode_args(daemon.address());
  args.insert(args.end(), {"wait", "r", "13"});
  Process waiting(NPRH_CTL_PATH, args, {{"NIMBREL_PAAS_RUNNER_TOKEN", std::string(kTestToken)}});
  ASSERT_TRUE(daemon.process().wait_for_stdout(
      " INFO job_status{job=Job { runner_name: \"r\", job_id: 13 }}: ", 20s));
  std::ofstream{release};
  EXPECT_EQ(waiting.wait_exit(40s), 0) << waiting.stderr_text();
  EXPECT_EQ(waiting.stdout_text(), ended_0);

  EXPECT_EQ(daemon.terminate(), 0);
}

// A client in the wrong mode says which mode the daemon seems to run in, under the error.
TEST_P(CtlWaitTest, SaysWhichModeTheDaemonRunsIn) {
  Daemon::Options options;
  options.http1 = !GetParam();  // the other mode
  Daemon daemon(options);
  const std::string hint =
      GetParam() ? "nimbrel-paas-ctl: " + daemon.address() +
                       " answers HTTP/2, not HTTP/1.1: is the daemon running without --http1 "
                       "(gRPC)? Then call it without --http1.\n"
                 : "nimbrel-paas-ctl: " + daemon.address() +
                       " answers HTTP/1.1, not gRPC: is the daemon running with --http1? Then "
                       "call it with --http1 as well.\n";
  for (const auto& command :
       std::vector<std::vector<std::string>>{{"can-take"}, {"wait", "r", "1"}}) {
    auto args = mode_args(daemon.address(), command[0] == "wait");
    args.insert(args.end(), command.begin(), command.end());
    const auto run = run_ctl(args);
    EXPECT_EQ(run.exit_status, 1) << run.err;
    EXPECT_EQ(run.out, "");
    // One error line, then the hint.
    const auto first_line_end = run.err.find('\n');
    ASSERT_NE(first_line_end, std::string::npos) << run.err;
    EXPECT_EQ(run.err.substr(first_line_end + 1), hint) << run.err;
  }
  EXPECT_EQ(daemon.terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothFrontEnds, CtlWaitTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Rest" : "Grpc"; });

}  // namespace
}  // namespace nprh::test
