#include <sys/ioctl.h>
#include <sys/stat.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "unit/service/service_fixture.hpp"

namespace nprh::test {
namespace {

// One runtime thread: a launch that blocked it would stall every other operation.
class BlockingLaunchTest : public ServiceTest {
 protected:
  BlockingLaunchTest() : ServiceTest(1) {}

  // The payload file is a FIFO: creating it blocks until the test opens the other end.
  std::filesystem::path block_payload_of(const runner::Job& j) {
    const auto fifo = jobs_ / (j.runner_name() + "-" + std::to_string(j.job_id()) + ".json");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    return fifo;
  }

  // Opens the FIFO for reading, which lets the launch go on, and reads what it wrote.
  static std::string unblock(const std::filesystem::path& fifo) { return read_file(fifo); }
};

TEST_F(BlockingLaunchTest, ASlowFileDelaysOnlyItsOwnLaunch) {
  const auto j = job("slow", 1);
  const auto fifo = block_payload_of(j);
  auto launched = boost::asio::co_spawn(
      runtime_, as_optional(service().inner_launch_job(launch_request(j, "payload"))),
      boost::asio::use_future);
  // The runtime's one thread still serves other operations meanwhile.
  EXPECT_TRUE(can_take());
  EXPECT_EQ(status(j).error().code, StatusCode::not_found);
  EXPECT_EQ(launched.wait_for(0s), std::future_status::timeout);

  EXPECT_EQ(unblock(fifo), "payload");
  ASSERT_EQ(launched.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(launched.get()->ok());
  ASSERT_TRUE(ended(j));
}

TEST_F(BlockingLaunchTest, LaunchesQueuedBehindASlowOneOfTheirJobLeaveOtherJobsFree) {
  const auto slow = job("slow", 1);
  const auto fifo = block_payload_of(slow);
  // More launches of the stalled job than the service has threads for blocking work.
  constexpr int kSlowLaunches = 8;
  std::vector<std::future<std::optional<Result<runner::LaunchJobResponse>>>> queued;
  for (int i = 0; i < kSlowLaunches; ++i) {
    queued.push_back(boost::asio::co_spawn(
        runtime_, as_optional(service().inner_launch_job(launch_request(slow, "payload"))),
        boost::asio::use_future));
  }
  auto other = boost::asio::co_spawn(
      runtime_, as_optional(service().inner_launch_job(launch_request(job("quick", 2)))),
      boost::asio::use_future);
  EXPECT_EQ(other.wait_for(10s), std::future_status::ready)
      << "a launch of another job waited for the stalled one";

  // The launches of the slow job take turns: each opens the FIFO once.
  for (int i = 0; i < kSlowLaunches; ++i) EXPECT_EQ(unblock(fifo), "payload");
  for (auto& launched : queued) {
    ASSERT_EQ(launched.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(launched.get()->ok());
  }
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(other.get()->ok());
}

TEST_F(BlockingLaunchTest, ALaunchWhoseCallerIsCancelledStillRunsToItsEnd) {
  use_runner("exit 6");
  const auto j = job("abandoned", 2);
  const auto fifo = block_payload_of(j);
  // With the reading end open, the launch gets through the creation and blocks in its write
  // once the pipe is full: then it is certainly under way.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::string payload(1 << 20, 'p');
  boost::asio::cancellation_signal cancel;
  auto launched = boost::asio::co_spawn(
      runtime_, as_optional(service().inner_launch_job(launch_request(j, payload))),
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  ASSERT_TRUE(wait_until(
      [&] {
        int pending = 0;
        return ::ioctl(reader, FIONREAD, &pending) == 0 && pending >= 65536;
      },
      10s));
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

  // Read until the launch closes its end; a launch that stalled must fail the test, not hang it.
  std::size_t received = 0;
  char buffer[65536];
  const bool closed = wait_until(
      [&] {
        for (;;) {
          const ssize_t n = ::read(reader, buffer, sizeof buffer);
          // With O_NONBLOCK, EAGAIN means "nothing yet" and 0 means the writer has closed.
          if (n <= 0) return n == 0;
          received += static_cast<std::size_t>(n);
        }
      },
      10s);
  if (!closed) {
    ADD_FAILURE() << "the launch stopped writing";
    std::abort();  // its blocked write would hold the fixture's teardown
  }
  ::close(reader);
  EXPECT_EQ(received, payload.size());
  // Whatever the cancelled caller saw, the launch completed and its child was supervised.
  ASSERT_EQ(launched.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(ended(j));
  EXPECT_EQ(status(j).value().exit_code(), 6);
}

}  // namespace
}  // namespace nprh::test
