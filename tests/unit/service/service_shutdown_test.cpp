#include <fmt/format.h>
#include <sys/wait.h>

#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <stdexcept>

#include "common/os_error.hpp"
#include "service/process.hpp"
#include "unit/service/service_fixture.hpp"

namespace nprh::test {
namespace {

class ShutdownTest : public ServiceTest {
 protected:
  ShutdownTest() { (void)logs().take(); }
  static LogCapture& logs() { return LogCapture::instance(); }
  static bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }
};

constexpr std::string_view kShutdownWarning =
    " WARN nimbrel_paas_runner_helper::service: General shutdown required, terminating child "
    "process with SIGTERM\n";

TEST_F(ShutdownTest, TerminatesRunningChildrenAndLeavesTheirEntriesRunning) {
  use_runner_with_pid("exec sleep 1000");
  const auto j = job("r", 5);
  ASSERT_TRUE(launch(launch_request(j)).ok());
  const pid_t pid = wait_for_pid();

  token_.cancel();
  const auto started = std::chrono::steady_clock::now();
  service().wait_for_children();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // reaped, not timed out
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(status(j).value().running());
  const auto text = logs().take();
  EXPECT_NE(text.find(kShutdownWarning), std::string::npos) << text;
  // A child that ended on SIGTERM is reaped without a further word.
  EXPECT_EQ(text.find("nimbrel_paas_runner_helper::process"), std::string::npos) << text;
}

TEST_F(ShutdownTest, GivesUpOnAChildThatIgnoresSigtermAfterTheGrace) {
  // The trap is set before the pid is known, so no SIGTERM can come first.
  use_runner_with_pid("exec sleep 1000", "trap '' TERM");
  child_grace_ = 300ms;
  ASSERT_TRUE(launch(launch_request(job("r", 1))).ok());
  const pid_t pid = wait_for_pid();
  token_.cancel();
  const auto started = std::chrono::steady_clock::now();
  service().wait_for_children();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_TRUE(alive(pid));
  // The supervision task is still waiting for it: once it ends it is reaped.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  service().wait_for_children();
  EXPECT_TRUE(wait_until([&] { return !alive(pid); }, 10s));
}

TEST_F(ShutdownTest, ALaunchAfterTheShutdownStartsItsChildAndTerminatesItAtOnce) {
  use_runner_with_pid("while :; do sleep 0.01; done", "trap 'exit 0' TERM");
  token_.cancel();
  const auto j = job("late", 1);
  ASSERT_TRUE(launch(launch_request(j)).ok());
  service().wait_for_children();
  EXPECT_TRUE(status(j).value().running());
  EXPECT_NE(logs().take().find(kShutdownWarning), std::string::npos);
}

// A launch that throws before its child starts gives back its place in the exit's wait and
// its job's lock; the next launch of the job starts its child, which is supervised: terminated
// and reaped at shutdown, without the exit waiting out its grace.
TEST_F(ShutdownTest, ALaunchThatThrowsIsNotWaitedForAndTheNextChildIsSupervised) {
  std::optional<LaunchStep> failing;
  launch_step_hook_ = [&](LaunchStep step) {
    if (step == failing) throw std::runtime_error("injected");
  };
  use_runner_with_pid("exec sleep 1000");
  const auto j = job("r", 1);
  for (const auto step : {LaunchStep::pool_hand_over, LaunchStep::supervision}) {
    SCOPED_TRACE(static_cast<int>(step));
    failing = step;
    EXPECT_EQ(launch(launch_request(j)).error(),
              (Status{StatusCode::internal, "Error launching job: injected"}));
    EXPECT_FALSE(std::filesystem::exists(pid_file()));
    EXPECT_EQ(status(j).error(), (Status{StatusCode::not_found, "No such job"}));
  }
  failing.reset();
  ASSERT_TRUE(launch(launch_request(j)).ok());
  const pid_t pid = wait_for_pid();

  token_.cancel();
  const auto started = std::chrono::steady_clock::now();
  service().wait_for_children();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);  // reaped, not timed out
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  EXPECT_NE(logs().take().find(kShutdownWarning), std::string::npos);
}

// A sleeper started directly, not through the service.
Child start_sleeper(const char* seconds) {
  auto spawned = spawn_child("/bin/sleep", {"/bin/sleep", seconds}, {});
  return std::move(spawned).value();
}

bool is_zombie(pid_t pid) {
  const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close, 4, ") Z ") == 0;
}

class TerminateTest : public ShutdownTest {
 protected:
  static boost::asio::awaitable<bool> completed(boost::asio::awaitable<void> operation) {
    co_await std::move(operation);
    co_return true;
  }
  std::string terminate_and_log(Child child) {
    run(completed(terminate(std::move(child))));
    return logs().take();
  }
};

TEST_F(TerminateTest, WarnsAboutEachStepThatFailsAndCarriesOn) {
  // Reaped behind the handle's back: the signal finds no process and the wait no child.
  Child elsewhere = start_sleeper("0");
  const pid_t pid = *elsewhere.pid();
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  auto text = terminate_and_log(std::move(elsewhere));
  EXPECT_NE(text.find(fmt::format(" WARN nimbrel_paas_runner_helper::process: Error sending "
                                  "SIGTERM to process {}: ESRCH: No such process\n",
                                  pid)),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(fmt::format(" WARN nimbrel_paas_runner_helper::process: Error reaping "
                                  "process {}: No child processes (os error 10)\n",
                                  pid)),
            std::string::npos)
      << text;

  // Reaped through the handle: nothing left to signal.
  Child reaped = start_sleeper("0");
  auto outcome = run(reaped.wait());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome.value(), 0);
  EXPECT_FALSE(reaped.pid());
  text = terminate_and_log(std::move(reaped));
  EXPECT_NE(text.find(" WARN nimbrel_paas_runner_helper::process: Child process was already "
                      "terminated\n"),
            std::string::npos)
      << text;
}

TEST_F(TerminateTest, SignalsAndReapsQuietly) {
  // Exited but not yet reaped: it still has its pid, the signal goes out and the wait returns.
  Child zombie = start_sleeper("0");
  const pid_t zombie_pid = *zombie.pid();
  ASSERT_TRUE(wait_until([&] { return is_zombie(zombie_pid); }, 10s));
  EXPECT_EQ(terminate_and_log(std::move(zombie)), "");
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(zombie_pid)));

  Child running = start_sleeper("1000");
  const pid_t running_pid = *running.pid();
  EXPECT_EQ(terminate_and_log(std::move(running)), "");
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(running_pid)));
}

TEST(SpawnChild, ReportsTheSystemErrorOfAFailedStart) {
  auto spawned = spawn_child("/nonexistent/runner", {"/nonexistent/runner"}, {});
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(), system_error_code(ENOENT));
}

}  // namespace
}  // namespace nprh::test
