// nimbrel-paas-ctl against the real daemon, over gRPC and over REST: one job driven from
// launch to forget, and the errors an operator meets on the way.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/ctl_run.hpp"
#include "support/daemon.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/wait.hpp"

namespace nprh::test {
namespace {

// What differs between the front ends: over REST a forget prints {} whether or not the job was
// known, and a refused token shows as INTERNAL.
struct Mode {
  bool http1;
  std::string forget_found;      // the forget result for a known job
  std::string forget_not_found;  // and for an unknown one
  std::string wrong_token;       // the error line for a refused token
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Mode's namespace.
void PrintTo(const Mode& mode, std::ostream* out) {
  *out << (mode.http1 ? "REST" : "gRPC");
}

class CtlTest : public ::testing::TestWithParam<Mode> {};

// A runner name that needs percent-encoding in a REST path and a payload that needs escaping
// in a JSON body: both must arrive unchanged.
constexpr std::string_view kRunner = "linux 64%x";
// Quotes, backslashes, a tab, line breaks and a two-byte character all need care in JSON; the
// final newline would reveal trimming.
constexpr std::string_view kSpecification = "{\"steps\": [\"echo \\\"é\\\"\"]}\n\ttail\n";
constexpr std::string_view kConfig = "[runner]\nname = \"linux 64%x\"\n";

// The steps share one daemon and depend on their order: the job is unknown, running, ended, then
// forgotten.
TEST_P(CtlTest, DrivesAJobFromLaunchToForget) {
  const Mode& mode = GetParam();
  // Declared before the daemon, so destroyed after it: the runner script lives in here.
  TempDir scratch;
  // While this file is absent the runner keeps polling, so the checks of a running job do not race
  // its exit.
  const auto release = scratch.path() / "release";
  const auto runner = scratch.path() / "runner";
  // Runs until the test creates the release file (at most 30 s), then exits 3.
  write_script(runner, "i=0\nwhile [ ! -e '" + release.string() +
                           "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\nexit 3");
  const auto specification = scratch.path() / "job.json";
  const auto config = scratch.path() / "runner.toml";
  // The temporary stream closes at the end of the statement, so the bytes are on file before ctl
  // reads them.
  std::ofstream(specification, std::ios::binary) << kSpecification;
  std::ofstream(config, std::ios::binary) << kConfig;

  Daemon::Options options;
  options.http1 = mode.http1;
  options.runner = runner;
  Daemon daemon(options);
  const std::string runner_name(kRunner);
  // Takes the arguments by value, as options are inserted in front of the subcommand: can-take
  // becomes --http1 --address A can-take.
  auto ctl = [&](std::vector<std::string> args, std::string_view token = kTestToken) {
    args.insert(args.begin(), {"--address", daemon.address()});
    if (mode.http1) args.insert(args.begin(), "--http1");
    return run_ctl(std::move(args), token);
  };

  struct Step {
    std::vector<std::string> args;
    int exit_status;
    std::string out;
    std::string err;
  };
  // Compares whole outputs, so an extra line fails too; a failed step does not stop the later
  // ones.
  auto check = [&](const std::vector<Step>& steps) {
    for (const auto& step : steps) {
      const auto run = ctl(step.args);
      const std::string name = ::testing::PrintToString(step.args);
      EXPECT_EQ(run.exit_status, step.exit_status) << name << "\n" << run.err;
      EXPECT_EQ(run.out, step.out) << name;
      EXPECT_EQ(run.err, step.err) << name;
    }
  };
  const std::vector<std::string> status{"status", runner_name, "5"};
  const std::vector<std::string> forget{"forget", runner_name, "5"};

  // The exit code reads 0 while the job runs, so only the running flag tells it from a job that
  // succeeded.
  check({
      {{"can-take"}, 0, "true\n", ""},
      {status, 1, "", "NOT_FOUND: No such job\n"},
      {{"launch", runner_name, "5", "--specification", specification.string(), "--config",
        config.string()},
       0,
       "{}\n",
       ""},
      {{"can-take"}, 0, "false\n", ""},
      {status, 0, "{\"exit_code\":0,\"running\":true}\n", ""},
      {forget, 1, "", "INVALID_ARGUMENT: Cannot forget job 5, as it is still running\n"},
  });
  // The file is named "linux 64%x-5.json", with the raw runner name, which shows that the
  // percent-encoding was undone.
  EXPECT_EQ(read_file(daemon.jobs_directory() / (runner_name + "-5.json")), kSpecification);
  EXPECT_EQ(read_file(daemon.jobs_directory() / (runner_name + "-5.config.toml")), kConfig);

  // Creates the empty file. With parentheses instead of braces this would declare a variable named
  // release.
  std::ofstream{release};
  // The exit reaches the registry some time after the release, hence the polling. A timeout is not
  // checked here, since the next status step would fail.
  wait_until([&] { return ctl(status).out.find("\"running\":false") != std::string::npos; }, 30s);

  // The ended job stays known until the first forget removes it, so the second finds nothing. Only
  // an empty registry makes can-take true again.
  check({
      {status, 0, "{\"exit_code\":3,\"running\":false}\n", ""},
      {forget, 0, mode.forget_found + "\n", ""},
      {forget, 0, mode.forget_not_found + "\n", ""},
      {status, 1, "", "NOT_FOUND: No such job\n"},
      {{"can-take"}, 0, "true\n", ""},
  });

  const auto refused = ctl({"can-take"}, "wrong-token");
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, mode.wrong_token + "\n");

  // No child is left by now, so the exit has no runner to wait for.
  EXPECT_EQ(daemon.terminate(), 0);
}

TEST_P(CtlTest, ReportsAnUnreachableDaemonAsUnavailable) {
  std::vector<std::string> args{"--address", "127.0.0.1:" + std::to_string(free_port()),
                                "can-take"};
  if (GetParam().http1) args.insert(args.begin(), "--http1");
  const auto run = run_ctl(args);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, "");
  // The rest of the message is left open; only the status name is fixed.
  EXPECT_TRUE(run.err.starts_with("UNAVAILABLE: ")) << run.err;
  // The first newline must be the last character, so the error is a single line. Empty text would
  // pass this, as both sides wrap to npos, but the prefix check rules it out.
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
}

INSTANTIATE_TEST_SUITE_P(BothFrontEnds, CtlTest,
                         ::testing::Values(Mode{false, "{\"found\":true}", "{\"found\":false}",
                                                "PERMISSION_DENIED: Wrong authorization"},
                                           Mode{true, "{}", "{}", "INTERNAL: Wrong authorization"}),
                         [](const auto& info) { return info.param.http1 ? "Rest" : "Grpc"; });

// Refusals made before anything is sent: no daemon needed.
TEST(Ctl, RefusesWhatItCannotSend) {
  TempDir scratch;
  const auto bad_utf8 = scratch.path() / "bad.json";
  // The byte 0xff occurs nowhere in valid UTF-8, so one is enough.
  std::ofstream(bad_utf8, std::ios::binary) << "\xff";
  // Never created in the fresh directory. Both file options get the same path, so the expected
  // message does not depend on which is read first.
  const auto missing = (scratch.path() / "missing").string();
  struct Case {
    std::vector<std::string> args;
    // nullopt leaves the variable unset; the other cases set a token so that their arguments are
    // what gets refused.
    std::optional<std::string> token;
    std::string err_prefix;
  };
  const Case cases[] = {
      {{"can-take"}, std::nullopt, "nimbrel-paas-ctl: NIMBREL_PAAS_RUNNER_TOKEN is not set"},
      {{"status", "r", "x"}, "t", "nimbrel-paas-ctl: JOB_ID must be"},
      {{"launch", "r", "1", "--specification", missing, "--config", missing},
       "t",
       "nimbrel-paas-ctl: cannot read " + missing + ": No such file or directory (os error 2)"},
      {{"launch", "r", "1", "--specification", bad_utf8.string(), "--config", bad_utf8.string()},
       "t",
       "nimbrel-paas-ctl: " + bad_utf8.string() + " is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    Process ctl(NPRH_CTL_PATH, c.args, {{"NIMBREL_PAAS_RUNNER_TOKEN", c.token}});
    // Status 2 sets these local refusals apart from the 1 returned for errors of the call itself.
    EXPECT_EQ(ctl.wait_exit(20s), 2) << c.err_prefix;
    EXPECT_TRUE(ctl.stderr_text().starts_with(c.err_prefix)) << ctl.stderr_text();
    EXPECT_EQ(ctl.stdout_text(), "");
  }
}

}  // namespace
}  // namespace nprh::test
