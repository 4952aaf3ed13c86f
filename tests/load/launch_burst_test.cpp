// Many callers launch distinct jobs at once: every job must end with its runner's exit code,
// the registry must hold exactly the launched jobs, and the daemon must keep no child and no
// descriptor once it is done with them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "load/load_support.hpp"
#include "support/daemon.hpp"
#include "support/wait.hpp"

namespace nprh::test {
namespace {

constexpr std::uint64_t kJobs = 1000;
constexpr unsigned kCallers = 16;
const std::string kRunner = "burst";
constexpr auto kSettle = std::chrono::seconds(kSanitized ? 60 : 20);

class LaunchBurst : public ::testing::TestWithParam<FrontEnd> {};

// Runs `work(caller, index)` for every caller on its own thread and its own connection.
void on_all_callers(FrontEnd front_end, const std::string& address,
                    const std::function<void(Caller&, unsigned)>& work) {
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      auto caller = load_caller(front_end, address, kTestToken);
      work(*caller, i);
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST_P(LaunchBurst, EveryJobEndsAndNothingIsLeftBehind) {
  Daemon::Options options;
  options.http1 = GetParam() == FrontEnd::rest;
  Daemon daemon(options);
  const pid_t pid = daemon.process().pid();
  {
    // One call first, so that the count below includes what the first connection sets up.
    auto caller = load_caller(GetParam(), daemon.address(), kTestToken);
    ASSERT_TRUE(is_can_take_true(caller->can_take_job())) << caller->can_take_job().describe();
  }
  ASSERT_TRUE(wait_until([&] { return children_of(pid).empty(); }, kSettle));
  const std::size_t descriptors_before = open_descriptors(pid);

  std::atomic<std::uint64_t> failed_launches{0}, unfinished{0}, wrong_exit{0};
  on_all_callers(GetParam(), daemon.address(), [&](Caller& caller, unsigned index) {
    for (std::uint64_t id = index; id < kJobs; id += kCallers) {
      const Reply reply =
          caller.launch_job(kRunner, id, "{\"id\":" + std::to_string(id) + "}", "[runner]\n");
      if (!reply.answered_with(0)) {
        ADD_FAILURE() << "launch of job " << id << ": " << reply.describe();
        ++failed_launches;
      }
    }
    for (std::uint64_t id = index; id < kJobs; id += kCallers) {
      Reply status;
      const bool ended = wait_until(
          [&] {
            status = caller.job_status(kRunner, id);
            return !status.answered_with(0) || !status.running;
          },
          kSettle);
      if (!ended || !status.answered_with(0)) {
        ADD_FAILURE() << "job " << id << " did not end: " << status.describe();
        ++unfinished;
      } else if (status.exit_code != 0) {
        ADD_FAILURE() << "job " << id << " ended with " << status.exit_code;
        ++wrong_exit;
      }
    }
  });
  ASSERT_EQ(failed_launches, 0u);
  ASSERT_EQ(unfinished, 0u);
  ASSERT_EQ(wrong_exit, 0u);

  // Every child was reaped, not merely observed to have ended.
  EXPECT_TRUE(wait_until([&] { return children_of(pid).empty(); }, kSettle))
      << children_of(pid).size() << " children remain";

  // The registry holds exactly the launched jobs: each is there, its neighbours are not, and
  // forgetting all of them leaves it empty.
  auto caller = load_caller(GetParam(), daemon.address(), kTestToken);
  EXPECT_TRUE(caller->can_take_job().answered_with(0));
  EXPECT_FALSE(caller->can_take_job().can_take);
  EXPECT_TRUE(is_no_such_job(caller->job_status(kRunner, kJobs)));
  EXPECT_TRUE(is_no_such_job(caller->job_status(kRunner + "x", 0)));
  on_all_callers(GetParam(), daemon.address(), [&](Caller& caller, unsigned index) {
    for (std::uint64_t id = index; id < kJobs; id += kCallers) {
      const Reply reply = caller.forget_job(kRunner, id);
      EXPECT_TRUE(reply.answered_with(0)) << "forget " << id << ": " << reply.describe();
    }
  });
  const Reply empty = caller->can_take_job();
  EXPECT_TRUE(is_can_take_true(empty)) << empty.describe();
  caller.reset();

  EXPECT_TRUE(wait_until([&] { return open_descriptors(pid) <= descriptors_before; }, kSettle))
      << "descriptors: " << descriptors_before << " before, " << open_descriptors(pid) << " after";
  EXPECT_EQ(daemon.terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, LaunchBurst, ::testing::Values(FrontEnd::grpc, FrontEnd::rest),
                         FrontEndName());

}  // namespace
}  // namespace nprh::test
