// Start-up lines, colours, the reaction to signals and bind failures, against the real binary
// serving either front end.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "e2e/ctl_run.hpp"
#include "support/daemon.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/wait.hpp"

namespace nprh::test {
namespace {

const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";

std::string binding_line(bool http1) {
  return http1 ? "Nimbrel PAAS Runner starting REST on HTTP/1.1, binding to "
               : "Nimbrel PAAS Runner starting gRPC, binding to ";
}

Daemon::Options front_end(bool http1, EnvChanges env = {}) {
  Daemon::Options options;
  options.http1 = http1;
  options.env = std::move(env);
  return options;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const auto end = text.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated line: " << text.substr(start);
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class Lifecycle : public testing::TestWithParam<bool> {};

TEST_P(Lifecycle, LogsStartAndBindingLinesThenExitsCleanlyOnSigterm) {
  const bool http1 = GetParam();
  Daemon daemon(front_end(http1));
  ASSERT_EQ(daemon.terminate(), 0) << daemon.process().stderr_text();
  // The two start-up lines come first; an idle shutdown adds nothing of the daemon's own
  // (the libraries' INFO lines may follow).
  const std::regex start(kTime +
                         "  INFO nimbrel_paas_runner_helper: Nimbrel PAAS Runner helper "
                         "starting, version 1\\.0\\.0rc5\\.dev0");
  const std::regex binding(kTime + "  INFO nimbrel_paas_runner_helper: " + binding_line(http1) +
                           "127\\.0\\.0\\.1:" + std::to_string(daemon.port()));
  const std::regex any_line(kTime + " (TRACE|DEBUG| INFO| WARN|ERROR) \\S.*");
  const auto lines = lines_of(daemon.process().stdout_text());
  ASSERT_GE(lines.size(), 2u) << daemon.process().stdout_text();
  EXPECT_TRUE(std::regex_match(lines[0], start)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], binding)) << lines[1];
  for (std::size_t i = 2; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], any_line)) << lines[i];
    EXPECT_EQ(lines[i].find(" nimbrel_paas_runner_helper"), std::string::npos) << lines[i];
  }
  EXPECT_EQ(daemon.process().stderr_text(), "");
}

TEST_P(Lifecycle, RepeatedSigtermsNeitherKillNorChangeTheShutdown) {
  Daemon daemon(front_end(GetParam()));
  // Keep signalling through the drain and the exit itself; every one after the first is moot.
  std::optional<int> status;
  wait_until(
      [&] {
        daemon.process().signal(SIGTERM);
        status = daemon.process().wait_exit(1ms);
        return status.has_value();
      },
      20s);
  EXPECT_EQ(status, 0) << daemon.process().stderr_text();
}

TEST_P(Lifecycle, SigintEndsTheProcessAtOnce) {
  Daemon daemon(front_end(GetParam()));
  daemon.process().signal(SIGINT);
  EXPECT_EQ(daemon.process().wait_exit(20s), 128 + SIGINT);
}

TEST_P(Lifecycle, ColoursUnlessNoColorIsNonEmpty) {
  struct Case {
    std::optional<std::string> no_color;
    bool colours;
  };
  const Case cases[] = {{"1", false}, {"", true}, {std::nullopt, true}};
  for (const auto& c : cases) {
    Daemon daemon(front_end(GetParam(), {{"NO_COLOR", c.no_color}}));
    ASSERT_EQ(daemon.terminate(), 0);
    const auto out = daemon.process().stdout_text();
    EXPECT_EQ(out.find("\x1b["), c.colours ? out.find("\x1b[") : std::string::npos) << out;
    if (c.colours) {
      EXPECT_NE(out.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << out;
    }
  }
}

// Some supervisors start their services with SIGCHLD ignored, which exec keeps; the kernel
// would then reap the runners before the daemon could read how they ended.
TEST_P(Lifecycle, RunnersExitStatusIsReadWhenStartedWithSigchldIgnored) {
  TempDir scratch;
  const auto runner = scratch.path() / "runner";
  write_script(runner, "exit 3");
  const auto job_file = scratch.path() / "job";
  std::ofstream(job_file) << "{}";
  Daemon::Options options = front_end(GetParam());
  options.runner = runner;
  options.launcher = {"/usr/bin/env", "--ignore-signal=CHLD"};
  Daemon daemon(options);
  std::vector<std::string> args{
      "--address", daemon.address(),  "--interval",      "0.05",     "launch",          "r",
      "1",         "--specification", job_file.string(), "--config", job_file.string(), "--wait"};
  if (GetParam()) args.insert(args.begin(), "--http1");
  const auto launched = run_ctl(args);
  EXPECT_EQ(launched.exit_status, 3) << launched.err;
  EXPECT_EQ(launched.out, "{\"exit_code\":3,\"running\":false}\n");
  EXPECT_EQ(daemon.terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, Lifecycle, testing::Bool(),
                         [](const auto& info) { return info.param ? "Rest" : "Grpc"; });

TEST(Lifecycle, DebugOutputOfTheLibrariesNeverShows) {
  // gRPC's own tracing, turned up as far as it goes, must still stay below INFO.
  Daemon daemon(front_end(false, {{"GRPC_VERBOSITY", "DEBUG"}, {"GRPC_TRACE", "all"}}));
  ASSERT_EQ(daemon.terminate(), 0);
  for (const auto& text : {daemon.process().stdout_text(), daemon.process().stderr_text()}) {
    EXPECT_EQ(text.find("DEBUG"), std::string::npos) << text;
    EXPECT_EQ(text.find("TRACE"), std::string::npos) << text;
  }
}

TEST(Lifecycle, ClosedStandardStreamsAreNotReusedForOtherDescriptors) {
  // A supervisor may start the daemon with its standard output and error closed. Those numbers
  // must not end up on descriptors of the daemon's own, where log lines would be written and
  // which runner children would inherit as their standard streams.
  TempDir jobs;
  const auto port = free_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Process process("/bin/sh",
                  {"-c", "exec 1>&- 2>&-; exec \"$0\" \"$@\"", NPRH_DAEMON_PATH, "--http1",
                   "--listen-address", address, "--jobs-directory", jobs.path().string()},
                  {{"NIMBREL_PAAS_RUNNER_TOKEN", "t"}, {"NO_COLOR", "1"}});
  wait_until([&] { return accepts_connections(port) || process.wait_exit(0ms); }, 20s);
  ASSERT_FALSE(process.wait_exit(0ms));
  ASSERT_TRUE(accepts_connections(port));
  for (const int fd : {1, 2}) {
    const auto link = "/proc/" + std::to_string(process.pid()) + "/fd/" + std::to_string(fd);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(link, ec), "/dev/null") << link << ": " << ec;
  }
  process.signal(SIGTERM);
  EXPECT_EQ(process.wait_exit(20s), 0);
}

TEST(Lifecycle, PortInUse) {
  struct Case {
    bool http1;
    int status;
    std::string stderr_start;
  };
  const HeldPort occupied;
  const Case cases[] = {
      {false, 1, "Error: "},
      {true, 101, "error binding to " + occupied.address() + ": Address already in use"},
  };
  TempDir jobs;
  for (const auto& c : cases) {
    std::vector<std::string> args{"--listen-address", occupied.address(), "--jobs-directory",
                                  jobs.path().string()};
    if (c.http1) args.push_back("--http1");
    Process process(NPRH_DAEMON_PATH, args,
                    {{"NIMBREL_PAAS_RUNNER_TOKEN", "t"}, {"NO_COLOR", "1"}});
    ASSERT_EQ(process.wait_exit(20s), c.status) << process.stderr_text();
    // The binding line comes before the bind is attempted.
    EXPECT_NE(process.stdout_text().find(binding_line(c.http1) + occupied.address()),
              std::string::npos)
        << process.stdout_text();
    EXPECT_EQ(process.stderr_text().rfind(c.stderr_start, 0), 0u) << process.stderr_text();
    EXPECT_NE(process.stderr_text().find("in use"), std::string::npos) << process.stderr_text();
  }
}

}  // namespace
}  // namespace nprh::test
