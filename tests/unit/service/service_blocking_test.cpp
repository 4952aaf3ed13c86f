#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <memory>

#include "unit/service/held_file.hpp"
#include "unit/service/service_fixture.hpp"

namespace nprh::test {
namespace {

// One runtime thread: a launch that blocked it would stall every other operation.
class BlockingLaunchTest : public ServiceTest {
 protected:
  BlockingLaunchTest() : ServiceTest(1) {}

  // Holds the payload file of `j`; call before the first operation.
  std::unique_ptr<HeldFile> hold_payload_of(const runner::Job& j) {
    const auto payload =
        (jobs_ / (j.runner_name() + "-" + std::to_string(j.job_id()) + ".json")).string();
    auto held =
        std::make_unique<HeldFile>([payload](const std::string& path) { return path == payload; });
    file_step_gate_ = held->gate();
    return held;
  }
};

TEST_F(BlockingLaunchTest, ASlowFileDelaysOnlyItsOwnLaunch) {
  const auto j = job("slow", 1);
  const auto held = hold_payload_of(j);
  auto launched = boost::asio::co_spawn(
      strand(), as_optional(service().inner_launch_job(launch_request(j, "payload"))),
      boost::asio::use_future);
  ASSERT_TRUE(held->arrived(1));
  // The runtime's one thread still serves other operations meanwhile.
  EXPECT_TRUE(can_take());
  EXPECT_EQ(status(j).error().code, StatusCode::not_found);
  EXPECT_EQ(launched.wait_for(0s), std::future_status::timeout);

  held->release_one();
  ASSERT_EQ(launched.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(launched.get()->ok());
  ASSERT_TRUE(ended(j));
  EXPECT_EQ(read_file(jobs_ / "slow-1.json"), "payload");
}

TEST_F(BlockingLaunchTest, LaunchesQueuedBehindASlowOneOfTheirJobLeaveOtherJobsFree) {
  const auto slow = job("slow", 1);
  const auto held = hold_payload_of(slow);
  // More launches of the stalled job than the service has threads for blocking work at first.
  constexpr int kSlowLaunches = 8;
  std::vector<std::future<std::optional<Result<runner::LaunchJobResponse>>>> queued;
  for (int i = 0; i < kSlowLaunches; ++i) {
    queued.push_back(boost::asio::co_spawn(
        strand(), as_optional(service().inner_launch_job(launch_request(slow, "payload"))),
        boost::asio::use_future));
  }
  ASSERT_TRUE(held->arrived(1));
  auto other = boost::asio::co_spawn(
      strand(), as_optional(service().inner_launch_job(launch_request(job("quick", 2)))),
      boost::asio::use_future);
  EXPECT_EQ(other.wait_for(10s), std::future_status::ready)
      << "a launch of another job waited for the stalled one";

  // The launches of the slow job take turns: one at a time reaches its file step.
  for (int i = 1; i <= kSlowLaunches; ++i) {
    ASSERT_TRUE(held->arrived(i));
    EXPECT_EQ(held->arrivals(), i);
    held->release_one();
  }
  for (auto& launched : queued) {
    ASSERT_EQ(launched.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(launched.get()->ok());
  }
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(other.get()->ok());
  // One whole payload, never two launches' writes in one file.
  EXPECT_EQ(read_file(jobs_ / "slow-1.json"), "payload");
}

TEST_F(BlockingLaunchTest, ALaunchWhoseCallerIsCancelledStillRunsToItsEnd) {
  use_runner("exit 6");
  const auto j = job("abandoned", 2);
  const auto held = hold_payload_of(j);
  boost::asio::cancellation_signal cancel;
  auto launched = boost::asio::co_spawn(
      strand(), as_optional(service().inner_launch_job(launch_request(j, "payload"))),
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  // Held in its file step: the launch is certainly under way.
  ASSERT_TRUE(held->arrived(1));
  // The signal belongs to the runtime's thread.
  std::promise<void> emitted;
  boost::asio::post(runtime_, [&] {
    cancel.emit(boost::asio::cancellation_type::all);
    emitted.set_value();
  });
  if (emitted.get_future().wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the runtime did not run the cancellation";
    std::abort();  // the posted handler still refers to this frame
  }
  held->release_one();

  // Whatever the cancelled caller saw, the launch completed and its child was supervised.
  ASSERT_EQ(launched.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(ended(j));
  EXPECT_EQ(status(j).value().exit_code(), 6);
  EXPECT_EQ(read_file(jobs_ / "abandoned-2.json"), "payload");
}

TEST_F(BlockingLaunchTest, LaunchesBeyondTheBlockingThreadsAreRefusedNotQueued) {
  // Every payload file is held: each launch of another job takes a thread of its own.
  HeldFile held([](const std::string& path) { return path.ends_with(".json"); });
  file_step_gate_ = held.gate();
  constexpr int kThreads = 64;
  std::vector<std::future<std::optional<Result<runner::LaunchJobResponse>>>> stalled;
  for (int i = 0; i < kThreads; ++i) {
    stalled.push_back(boost::asio::co_spawn(strand(),
                                            as_optional(service().inner_launch_job(launch_request(
                                                job("stalled", static_cast<std::uint64_t>(i))))),
                                            boost::asio::use_future));
  }
  ASSERT_TRUE(held.arrived(kThreads));

  const auto refused = launch(launch_request(job("one-more", 1)));
  EXPECT_EQ(refused.error(),
            (Status{StatusCode::internal,
                    "Error launching job: all 64 threads for writing job files and starting "
                    "runners are busy"}));
  EXPECT_EQ(status(job("one-more", 1)).error().code, StatusCode::not_found);

  held.release_all();
  for (auto& launched : stalled) {
    ASSERT_EQ(launched.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(launched.get()->ok());
  }
  // With the threads free again, launches are taken as before.
  EXPECT_TRUE(launch(launch_request(job("one-more", 1))).ok());
}

}  // namespace
}  // namespace nprh::test
