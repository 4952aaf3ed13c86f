#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <fstream>

#include "common/os_error.hpp"
#include "service/process.hpp"
#include "unit/service/service_fixture.hpp"

namespace nprh::test {
namespace {

class LaunchTest : public ServiceTest {
 protected:
  // Fails the file step `step` of the file at `path` with `error_number`.
  void fail_step(FileError::Step step, const std::filesystem::path& path, int error_number) {
    file_step_gate_ = [=](FileError::Step at, const std::string& file) {
      return at == step && file == path.string() ? system_error_code(error_number)
                                                 : boost::system::error_code();
    };
  }
};

// The runner records what it was started with: arguments, environment, working directory,
// signal state and open descriptors, each into a file next to the script.
TEST_F(LaunchTest, StartsTheRunnerWithTheExactArgumentsAndACleanProcessState) {
  const auto out = temp_.path() / "record";
  use_runner(
      "out=" + out.string() +
      "\n"
      "printf '%s\\n' \"$@\" > $out.argv\n"
      "env > $out.env\n"
      "pwd > $out.cwd\n"
      // Read by the shell itself: a process forking meanwhile blocks every signal for a moment.
      "while IFS= read -r line; do case \"$line\" in SigBlk:*|SigIgn:*) echo \"$line\";; "
      "esac; done < /proc/self/status > $out.signals\n"
      "ls /proc/self/fd > $out.fds\n");
  // Like the daemon, the test process ignores SIGPIPE while it launches.
  auto* previous_sigpipe = std::signal(SIGPIPE, SIG_IGN);
  // A descriptor the daemon holds without close-on-exec must not reach the runner. The runner's
  // closing of it and of the close-on-exec one must leave both open in the daemon.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GT(leaked, 2);
  const int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GT(kept, 2);
  ::setenv("NIMBREL_PAAS_RUNNER_TOKEN", "secret-token", 1);
  ::setenv("NPRH_TEST_MARKER", "kept", 1);
  const auto j = job("r1", 0);
  ASSERT_TRUE(launch(launch_request(j, "{\"a\":1}", "x = 1")).ok());
  ASSERT_TRUE(ended(j));
  ::unsetenv("NIMBREL_PAAS_RUNNER_TOKEN");
  ::unsetenv("NPRH_TEST_MARKER");
  EXPECT_NE(::fcntl(leaked, F_GETFD), -1);
  EXPECT_EQ(::fcntl(kept, F_GETFD), FD_CLOEXEC);
  ::close(leaked);
  ::close(kept);
  std::signal(SIGPIPE, previous_sigpipe);

  EXPECT_EQ(status(j).value().exit_code(), 0);
  const auto config_path = (jobs_ / "r1-0.config.toml").string();
  const auto payload_path = (jobs_ / "r1-0.json").string();
  EXPECT_EQ(read_file(out.string() + ".argv"),
            "exec-fetched-job\n--config\n" + config_path + "\n" + payload_path + "\n");
  EXPECT_EQ(read_file(payload_path), "{\"a\":1}");
  EXPECT_EQ(read_file(config_path), "x = 1");

  const auto env = read_file(out.string() + ".env");
  EXPECT_EQ(env.find("NIMBREL_PAAS_RUNNER_TOKEN"), std::string::npos) << env;
  EXPECT_NE(env.find("NPRH_TEST_MARKER=kept\n"), std::string::npos) << env;

  EXPECT_EQ(read_file(out.string() + ".cwd"), std::filesystem::current_path().string() + "\n");
  // Nothing blocked, and no standard signal ignored: SIGPIPE, which the daemon ignores, is back
  // at its default. (The C library's two internal real-time signals are its own business.)
  const auto signals = read_file(out.string() + ".signals");
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(signals.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << signals;
  EXPECT_EQ(blocked, 0u);
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << signals;  // signals 1 to 31
  // 0-2, and the descriptor that ls opens for the listing itself.
  EXPECT_EQ(read_file(out.string() + ".fds"), "0\n1\n2\n3\n");
}

TEST_F(LaunchTest, WritesBothFilesOwnerOnlyAlsoWhenTruncatingExistingOnes) {
  const auto j = job("linux-64", 1234);
  const auto payload = jobs_ / "linux-64-1234.json";
  const auto config = jobs_ / "linux-64-1234.config.toml";
  for (const auto& path : {payload, config}) {
    std::ofstream(path) << "an older and much longer content";
    ::chmod(path.c_str(), 0666);
  }
  ASSERT_TRUE(launch(launch_request(j, "", "")).ok());
  for (const auto& path : {payload, config}) {
    EXPECT_EQ(read_file(path), "") << path;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
  }
  ASSERT_TRUE(ended(j));
}

TEST_F(LaunchTest, RecordsTheExitStatusOrTheSignalThatEndedTheRunner) {
  use_runner("exit 3");
  const auto exits = job("r", 5);
  ASSERT_TRUE(launch(launch_request(exits)).ok());
  ASSERT_TRUE(ended(exits));
  EXPECT_EQ(status(exits).value().exit_code(), 3);

  use_runner_with_pid("exec sleep 1000");
  const auto killed = job("r", 6);
  ASSERT_TRUE(launch(launch_request(killed)).ok());
  const pid_t pid = wait_for_pid();
  EXPECT_TRUE(status(killed).value().running());
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(ended(killed));
  EXPECT_EQ(status(killed).value().exit_code(), 128 + SIGKILL);
}

struct RefusedLaunch {
  std::string name;
  std::function<runner::LaunchJobRequest()> request;
  std::string message;  // empty: any text
};

TEST_F(LaunchTest, RefusesRequestsWithoutAUsableJobAndWritesNothing) {
  const RefusedLaunch cases[] = {
      {"no job", [] { return runner::LaunchJobRequest{}; }, "passing a job is required!"},
      {"slash", [] { return launch_request(job("../escape", 1)); }, ""},
      {"lone slash", [] { return launch_request(job("/", 1)); }, ""},
      {"NUL", [] { return launch_request(job(std::string("a\0b", 3), 1)); }, ""},
  };
  for (const auto& c : cases) {
    auto result = launch(c.request());
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().code, StatusCode::invalid_argument) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(result.error().message, c.message) << c.name;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(jobs_));
  EXPECT_TRUE(std::filesystem::exists(temp_.path() / "jobs"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp_.path()), {}), 1);
  EXPECT_TRUE(can_take());
}

// The daemon raises its own descriptor limit and may run with a lowered OOM score; neither
// reaches the runner.
TEST_F(LaunchTest, TheRunnerGetsTheStartTimeDescriptorLimitAndAnOomScoreAdjustmentOfZero) {
  // Raising one's own adjustment needs no privilege, and lowering it back to 0 none where this
  // process may go to 0 at all (which a privileged ancestor may have forbidden).
  const std::string own_adjustment = read_file("/proc/self/oom_score_adj");
  if (!(std::ofstream("/proc/self/oom_score_adj") << "0" << std::flush))
    GTEST_SKIP() << "this process may not lower its OOM score adjustment to 0";
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 200)
    GTEST_SKIP() << "hard limit too low";
  const rlimit lowered{200, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  raise_descriptor_limit();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, before.rlim_max);
  std::ofstream("/proc/self/oom_score_adj") << "100";

  const auto out = temp_.path() / "limits";
  use_runner("ulimit -Sn > " + out.string() + ".soft\nulimit -Hn > " + out.string() +
             ".hard\ncat /proc/self/oom_score_adj > " + out.string() + ".oom");
  const auto j = job("limits", 1);
  const auto launched = launch(launch_request(j));
  ASSERT_TRUE(ended(j));
  std::ofstream("/proc/self/oom_score_adj") << own_adjustment;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

  ASSERT_TRUE(launched.ok());
  EXPECT_EQ(read_file(out.string() + ".soft"), "200\n");
  EXPECT_EQ(read_file(out.string() + ".hard"), before.rlim_max == RLIM_INFINITY
                                                   ? std::string("unlimited\n")
                                                   : std::to_string(before.rlim_max) + "\n");
  EXPECT_EQ(read_file(out.string() + ".oom"), "0\n");
  EXPECT_EQ(read_file("/proc/self/oom_score_adj"), own_adjustment);
}

TEST_F(LaunchTest, WhatIsPlantedAtAJobFileNameIsReplacedNeverFollowed) {
  // A file outside the jobs directory that a link at a job file's name points to.
  const auto outside = temp_.path() / "outside";
  const auto dangling_target = temp_.path() / "created-through-link";
  const auto j = job("p", 1);
  const std::filesystem::path names[] = {jobs_ / "p-1.json", jobs_ / "p-1.config.toml"};
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> plant;
  };
  const Case cases[] = {
      {"symlink", [&](const auto& at) { std::filesystem::create_symlink(outside, at); }},
      {"hard link", [&](const auto& at) { std::filesystem::create_hard_link(outside, at); }},
      {"dangling symlink",
       [&](const auto& at) { std::filesystem::create_symlink(dangling_target, at); }},
      // Opening it for writing would wait for a reader that never comes.
      {"FIFO", [&](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(jobs_);
    std::filesystem::create_directory(jobs_);
    std::ofstream(outside, std::ios::trunc) << "not the daemon's";
    ::chmod(outside.c_str(), 0644);
    for (const auto& name : names) c.plant(name);

    ASSERT_TRUE(launch(launch_request(j, "payload", "config")).ok());
    ASSERT_TRUE(ended(j));
    EXPECT_EQ(read_file(names[0]), "payload");
    EXPECT_EQ(read_file(names[1]), "config");
    for (const auto& name : names) {
      const auto file = std::filesystem::symlink_status(name);
      EXPECT_EQ(file.type(), std::filesystem::file_type::regular) << name;
      EXPECT_EQ(file.permissions(),
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
          << name;
    }
    EXPECT_EQ(read_file(outside), "not the daemon's");
    EXPECT_EQ(std::filesystem::status(outside).permissions() & std::filesystem::perms::mask,
              static_cast<std::filesystem::perms>(0644));
    EXPECT_FALSE(std::filesystem::exists(dangling_target));
    EXPECT_EQ(temporaries_in_jobs_directory(), 0);
    EXPECT_TRUE(forget(j).value().found());
  }
}

TEST_F(LaunchTest, FifosPlantedAtJobFileNamesHoldUpNoLaunch) {
  // More FIFOs than the four threads that once did the file work: each held one for ever, and
  // every later launch waited behind them.
  constexpr std::uint64_t kPlanted = 6;
  std::vector<std::future<std::optional<Result<runner::LaunchJobResponse>>>> planted;
  for (std::uint64_t i = 0; i < kPlanted; ++i) {
    const auto name = jobs_ / ("fifo-" + std::to_string(i) + ".json");
    ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
    planted.push_back(boost::asio::co_spawn(
        strand(),
        as_optional(service().inner_launch_job(launch_request(job("fifo", i), "payload"))),
        boost::asio::use_future));
  }
  EXPECT_TRUE(launch(launch_request(job("other", 1))).ok());
  for (std::uint64_t i = 0; i < kPlanted; ++i) {
    ASSERT_EQ(planted[i].wait_for(10s), std::future_status::ready) << i;
    EXPECT_TRUE(planted[i].get()->ok()) << i;
    const auto name = jobs_ / ("fifo-" + std::to_string(i) + ".json");
    EXPECT_EQ(std::filesystem::symlink_status(name).type(), std::filesystem::file_type::regular);
    EXPECT_EQ(read_file(name), "payload");
  }
}

TEST_F(LaunchTest, FileSystemAndSpawnFailuresReportTheirStepAndLeaveTheRegistryAlone) {
  // Each case changes the set-up, launches job a-1 and expects a status; the registry stays
  // empty and the files of earlier steps stay behind.
  const auto j = job("a", 1);
  const auto payload = jobs_ / "a-1.json";
  const auto config = jobs_ / "a-1.config.toml";
  struct Case {
    std::string name;
    std::function<void()> setup;
    StatusCode code;
    std::string message;
    bool payload_left, config_left;
  };
  const Case cases[] = {
      {"missing jobs directory",
       [&] { jobs_directory_override_ = (temp_.path() / "absent").string(); }, StatusCode::internal,
       "Error writing job details to file system: No such file or directory (os error 2)", false,
       false},
      {"payload cannot be written", [&] { fail_step(FileError::Step::write, payload, ENOSPC); },
       StatusCode::unknown, "No space left on device (os error 28)", false, false},
      // The rename makes the file at its name: its failure is one of creating the file.
      {"payload's name taken by a directory", [&] { std::filesystem::create_directory(payload); },
       StatusCode::internal,
       "Error writing job details to file system: Is a directory (os error 21)", false, false},
      {"configuration cannot be created",
       [&] { fail_step(FileError::Step::create, config, EMFILE); }, StatusCode::internal,
       "Error writing runner config to file system: Too many open files (os error 24)", true,
       false},
      {"configuration cannot be written",
       [&] { fail_step(FileError::Step::write, config, ENOSPC); }, StatusCode::unknown,
       "No space left on device (os error 28)", true, false},
      {"configuration's name taken by a directory",
       [&] { std::filesystem::create_directory(config); }, StatusCode::internal,
       "Error writing runner config to file system: Is a directory (os error 21)", true, false},
      {"runner missing", [&] { runner_ = temp_.path() / "no-such-runner"; }, StatusCode::internal,
       "Error spawning subprocess: No such file or directory (os error 2)", true, true},
      {"runner not executable",
       [&] {
         runner_ = temp_.path() / "not-executable";
         std::ofstream(runner_) << "#!/bin/sh\n";
         ::chmod(runner_.c_str(), 0644);
       },
       StatusCode::internal, "Error spawning subprocess: Permission denied (os error 13)", true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(jobs_);
    std::filesystem::create_directory(jobs_);
    runner_ = "/bin/true";
    jobs_directory_override_.reset();
    file_step_gate_ = nullptr;
    c.setup();
    service_.reset();
    auto result = launch(launch_request(j, "{}", "[x]"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), (Status{c.code, c.message}));
    EXPECT_EQ(std::filesystem::is_regular_file(payload), c.payload_left);
    if (c.config_left) {
      EXPECT_TRUE(std::filesystem::is_regular_file(config));
    }
    EXPECT_EQ(temporaries_in_jobs_directory(), 0);
    EXPECT_EQ(status(j).error(), (Status{StatusCode::not_found, "No such job"}));
    EXPECT_TRUE(can_take());
  }
}

TEST_F(LaunchTest, ALaunchAgainWhileRunningKeepsTheJobRunningUntilItsLastChildEnds) {
  // Child n writes its pid to pid<n>, then waits for release<n> and exits with its content.
  const std::string d = temp_.path().string();
  use_runner("d=" + d +
             "\n"
             "n=$(ls $d | grep -c '^started')\n"
             "echo $$ > $d/pid$n.tmp; mv $d/pid$n.tmp $d/pid$n; touch $d/started$n\n"
             "while [ ! -f $d/release$n ]; do sleep 0.01; done\n"
             "exit $(cat $d/release$n)");
  auto release = [&](int n, std::string_view code) {
    std::ofstream(d + "/tmp") << code;
    std::filesystem::rename(d + "/tmp", d + "/release" + std::to_string(n));
  };
  const auto j = job("r", 5);
  ASSERT_TRUE(launch(launch_request(j)).ok());
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(d + "/started0"); }, 10s));
  ASSERT_TRUE(launch(launch_request(j)).ok());
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(d + "/started1"); }, 10s));
  const pid_t first = static_cast<pid_t>(std::stol(read_file(d + "/pid0")));

  release(0, "7");
  // Gone means reaped by its supervision task, which records the end right after.
  ASSERT_TRUE(wait_until([&] { return ::kill(first, 0) != 0 && errno == ESRCH; }, 10s));
  EXPECT_TRUE(status(j).value().running());
  EXPECT_EQ(forget(j).error().code, StatusCode::invalid_argument);

  release(1, "9");
  ASSERT_TRUE(ended(j));
  EXPECT_EQ(status(j).value().exit_code(), 9);
  EXPECT_FALSE(can_take());
  EXPECT_TRUE(forget(j).value().found());
  EXPECT_TRUE(can_take());
}

}  // namespace
}  // namespace nprh::test
