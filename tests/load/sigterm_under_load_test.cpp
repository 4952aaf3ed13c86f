// SIGTERM while load tools and checking callers drive the daemon: every answer that arrives
// is complete and correct, calls in flight complete, the daemon exits 0 and its runner
// children do not outlive it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "load/load_support.hpp"
#include "support/daemon.hpp"
#include "support/files.hpp"
#include "support/loopback.hpp"
#include "support/wait.hpp"

namespace nprh::test {
namespace {

const std::string kRunner = "sleeper";
constexpr std::uint64_t kRunningJobs = 3;
constexpr unsigned kCheckers = 4;
// Mentions of the capacity operation in the log (several per call) before the signal.
constexpr std::size_t kToolCalls = 500;
constexpr auto kWait = std::chrono::seconds(kSanitized ? 60 : 20);

// A runner that records its pid next to its configuration file and then just waits.
constexpr std::string_view kSleepingRunner = R"(echo $$ > "$3.pid"
exec sleep 60)";

class SigtermUnderLoad : public ::testing::TestWithParam<FrontEnd> {};

void write_file(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

// The external load: h2load on CanTakeJob for gRPC, wrk on /can-take-job for REST.
std::unique_ptr<Process> start_load_tool(FrontEnd front_end, const Daemon& daemon,
                                         const TempDir& scratch, unsigned& connections) {
  if (front_end == FrontEnd::grpc) {
    auto h2load = find_program("h2load");
    if (!h2load) return nullptr;
    write_file(scratch.path() / "empty-message", std::string(5, '\0'));
    connections = 4;
    // A count far beyond what the drain lets through: h2load ends once the daemon has closed
    // its connections, and reports how many of the calls it started were answered.
    return std::make_unique<Process>(
        h2load->string(),
        std::vector<std::string>{
            "-n", "100000000", "-c", "4", "-m", "4", "-t", "1", "-d",
            (scratch.path() / "empty-message").string(), "-H", "content-type: application/grpc",
            "-H", "te: trailers", "-H", "authorization: Bearer " + std::string(kTestToken),
            "http://" + daemon.address() + "/nimbrel.runner.PAASResourceRunner/CanTakeJob"},
        EnvChanges{});
  }
  auto wrk = find_program("wrk");
  if (!wrk) return nullptr;
  write_file(scratch.path() / "load.lua",
             "wrk.headers[\"authorization\"] = \"Bearer " + std::string(kTestToken) +
                 "\"\n"
                 "function done(summary)\n"
                 "  io.write(string.format(\"wrk requests=%d status_errors=%d\\n\",\n"
                 "    summary.requests, summary.errors.status))\n"
                 "end\n");
  connections = 8;
  // Stopped with SIGINT once the daemon has exited; wrk then reports what it counted.
  return std::make_unique<Process>(
      wrk->string(),
      std::vector<std::string>{"-t", "2", "-c", "8", "-d", "300s", "-s",
                               (scratch.path() / "load.lua").string(),
                               "http://" + daemon.address() + "/can-take-job"},
      EnvChanges{});
}

TEST_P(SigtermUnderLoad, AnswersStayCorrectAndTheDaemonExitsCleanly) {
  TempDir scratch;
  Daemon::Options options;
  options.http1 = GetParam() == FrontEnd::rest;
  options.runner = scratch.path() / "runner";
  write_script(options.runner, kSleepingRunner);
  Daemon daemon(options);
  const pid_t pid = daemon.process().pid();

  // Jobs whose children are still running when the signal comes.
  std::vector<pid_t> runner_pids;
  {
    auto caller = load_caller(GetParam(), daemon.address(), kTestToken);
    for (std::uint64_t id = 1; id <= kRunningJobs; ++id) {
      const Reply reply = caller->launch_job(kRunner, id, "{}", "");
      ASSERT_TRUE(reply.answered_with(0)) << reply.describe();
      const auto pid_file =
          daemon.jobs_directory() / (kRunner + "-" + std::to_string(id) + ".config.toml.pid");
      ASSERT_TRUE(
          wait_until([&] { return read_file(pid_file).find('\n') != std::string::npos; }, kWait));
      runner_pids.push_back(std::stoi(read_file(pid_file)));
    }
  }
  // The daemon closes its side of the launching caller's connection in its own time; counted
  // as idle, it would make the loaded daemon look one connection short.
  ASSERT_TRUE(wait_until([&] { return open_sockets(pid) == 1; }, kWait))
      << open_sockets(pid) << " sockets: the listener and connections that are gone";
  const std::size_t idle_descriptors = open_descriptors(pid);

  unsigned tool_connections = 0;
  auto tool = start_load_tool(GetParam(), daemon, scratch, tool_connections);
  ASSERT_TRUE(tool) << "h2load and wrk are needed (scripts/install-deps installs them)";

  // Checking callers: each answer must be the right one; refusals are fine only once the
  // signal has been sent, and a broken answer never is.
  std::atomic<bool> signalled{false}, stop{false};
  std::atomic<unsigned> correct{0}, wrong{0};
  std::vector<std::thread> checkers;
  for (unsigned i = 0; i < kCheckers; ++i) {
    checkers.emplace_back([&, i] {
      auto caller = load_caller(GetParam(), daemon.address(), kTestToken);
      for (unsigned call = 0; !stop; ++call) {
        const bool after_signal = signalled;
        const Reply reply = (call + i) % 2 == 0 ? caller->job_status(kRunner, 1)
                                                : caller->job_status(kRunner, 1000 + i);
        const bool right = (call + i) % 2 == 0
                               ? reply.answered_with(0) && reply.running && reply.exit_code == 0
                               : is_no_such_job(reply);
        // At shutdown the gRPC core cancels the calls it has not handed to the service yet;
        // like a refused connection, that says the call was not taken.
        const bool not_taken = reply.outcome == Reply::Outcome::refused ||
                               (GetParam() == FrontEnd::grpc && reply.answered_with(1));
        if (right) {
          ++correct;
        } else if (!(not_taken && (after_signal || signalled))) {
          ADD_FAILURE() << "checker " << i << " call " << call << ": " << reply.describe();
          ++wrong;
        }
      }
    });
  }

  // Signal only once the checkers are being answered, the tool's calls are (only they ask
  // for the capacity, and each such call logs its operation's span).
  const auto tool_calls = [&] {
    const std::string log = daemon.process().stdout_text();
    std::size_t count = 0;
    for (auto at = log.find("can_take_job"); at != std::string::npos && count < kToolCalls;
         at = log.find("can_take_job", at + 1))
      ++count;
    return count;
  };
  const bool loaded = wait_until(
      [&] {
        return correct >= 50 && tool_calls() >= kToolCalls &&
               open_descriptors(pid) >= idle_descriptors + tool_connections + kCheckers;
      },
      kWait);
  signalled = true;
  daemon.process().signal(SIGTERM);
  const bool draining = wait_until([&] { return !accepts_connections(daemon.port()); }, kWait);
  const auto exit_status = daemon.process().wait_exit(kWait);
  stop = true;
  for (auto& checker : checkers) checker.join();
  ASSERT_TRUE(loaded) << "the load never reached the daemon: " << correct << " answers, "
                      << open_descriptors(pid) << " descriptors";
  EXPECT_TRUE(draining) << "the daemon kept accepting connections after SIGTERM";
  EXPECT_EQ(exit_status, std::optional<int>(0)) << daemon.process().stderr_text();
  EXPECT_EQ(wrong, 0u);

  if (GetParam() == FrontEnd::rest) tool->signal(SIGINT);
  ASSERT_EQ(tool->wait_exit(kWait), std::optional<int>(0)) << tool->stderr_text();
  const std::string report = tool->stdout_text();
  if (GetParam() == FrontEnd::grpc) {
    std::smatch counts;
    ASSERT_TRUE(std::regex_search(
        report, counts,
        std::regex(R"(requests: \d+ total, \d+ started, \d+ done, (\d+) succeeded, (\d+) failed, )"
                   R"((\d+) errored)")))
        << report;
    // Every call h2load got an answer to was answered with HTTP 200; the others never got
    // one (the core resets the streams it had not handed to the service when the drain began).
    EXPECT_GT(std::stoul(counts[1]), 0u);
    EXPECT_EQ(counts[2], counts[3]) << report;
    EXPECT_NE(report.find(" 0 3xx, 0 4xx, 0 5xx"), std::string::npos) << report;
  } else {
    std::smatch counts;
    ASSERT_TRUE(
        std::regex_search(report, counts, std::regex(R"(wrk requests=(\d+) status_errors=(\d+))")))
        << report;
    EXPECT_GT(std::stoul(counts[1]), 0u);
    EXPECT_EQ(counts[2], "0") << report;
  }

  for (const pid_t runner : runner_pids) {
    EXPECT_TRUE(wait_until([&] { return has_ended(runner); }, kWait))
        << "runner child " << runner << " outlived the daemon";
  }
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, SigtermUnderLoad,
                         ::testing::Values(FrontEnd::grpc, FrontEnd::rest), FrontEndName());

}  // namespace
}  // namespace nprh::test
