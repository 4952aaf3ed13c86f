// A gRPC front end whose caller budget is full or held: calls that wait for room and end
// before it comes give their unread bytes back to the connection's window, queries are still
// answered, a holder that stalls loses its hold, and a peer that never reads is cut off.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nimbrel_runner.pb.h"
#include "support/grpc_wire.hpp"
#include "support/h2_client.hpp"
#include "unit/app/front_end_fixture.hpp"

namespace nprh {
namespace {

using namespace std::chrono_literals;
using test::kFrontEndToken;

constexpr std::string_view kCanTakeJob = "/nimbrel.runner.PAASResourceRunner/CanTakeJob";
constexpr std::string_view kJobStatus = "/nimbrel.runner.PAASResourceRunner/JobStatus";
constexpr std::string_view kLaunchJob = "/nimbrel.runner.PAASResourceRunner/LaunchJob";
constexpr std::size_t kStreamWindow = 64 * 1024;

test::Headers launch_headers(std::optional<std::string> timeout = std::nullopt) {
  auto headers = test::grpc_request_headers(kLaunchJob, kFrontEndToken);
  if (timeout) headers.emplace_back("grpc-timeout", *timeout);
  return headers;
}

// A LaunchJob's prefix announcing `announced` bytes, and what fills its stream's window.
std::string window_of_launch(std::uint32_t announced) {
  return test::grpc_prefix(announced) + std::string(kStreamWindow - 5, 'x');
}

std::optional<int> can_take_job(test::H2Client& client) {
  return test::grpc_status(client.request(test::grpc_request_headers(kCanTakeJob, kFrontEndToken),
                                          test::grpc_frame("")));
}

std::optional<int> job_status(test::H2Client& client) {
  nimbrel::runner::Job job;
  job.set_runner_name("r");
  job.set_job_id(1);
  return test::grpc_status(client.request(test::grpc_request_headers(kJobStatus, kFrontEndToken),
                                          test::grpc_frame(job.SerializeAsString())));
}

class FullBudget : public testing::Test {
 protected:
  explicit FullBudget(const GrpcConnectionPolicy& policy = {})
      : front_(test::Protocol::grpc, policy) {
    full_ = front_.budget().try_hold(CallerBudget::kAllCallersBytes, true);
  }

  test::InProcessFrontEnd front_;
  std::optional<CallerBudget::Hold> full_;
};

TEST_F(FullBudget, QueriesAreAnsweredWhileEveryByteIsHeld) {
  ASSERT_TRUE(full_);
  test::H2Client client(front_.port());
  EXPECT_EQ(can_take_job(client), 0);
  EXPECT_EQ(job_status(client), 5) << "NOT_FOUND";
}

enum class WaitEnd { reset, deadline };

class WaitingCall : public FullBudget, public testing::WithParamInterface<WaitEnd> {};

// Seventeen waits, each with a full stream window unread: more than the connection's window,
// which the connection would no longer have if any of them kept its bytes.
TEST_P(WaitingCall, EndingBeforeItsRoomLeavesTheConnectionsWindowWhole) {
  ASSERT_TRUE(full_);
  test::H2Client client(front_.port());
  ASSERT_EQ(can_take_job(client), 0);
  for (int round = 0; round < 17; ++round) {
    const bool reset = GetParam() == WaitEnd::reset;
    const auto id = client.send_headers(
        launch_headers(reset ? std::nullopt : std::optional<std::string>("20m")), false);
    client.send_data(id, window_of_launch(1000), false);
    ASSERT_TRUE(client.wait_until([&] { return client.queued_body_bytes(id) == 0; })) << round;
    if (reset) {
      client.send_rst_stream(id, NGHTTP2_CANCEL);
    } else {
      ASSERT_TRUE(client.wait_closed(id)) << round;
      EXPECT_EQ(test::grpc_status(client.stream(id)), 4) << "DEADLINE_EXCEEDED";
    }
  }
  EXPECT_EQ(can_take_job(client), 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, WaitingCall, testing::Values(WaitEnd::reset, WaitEnd::deadline));

GrpcConnectionPolicy short_drain() {
  GrpcConnectionPolicy policy;
  // The client never acknowledges the drain's PING: the session lives on after the refusals.
  policy.drain_ping_wait = 20s;
  policy.drain_start_wait = 100ms;
  return policy;
}

class DrainedWaits : public FullBudget {
 protected:
  DrainedWaits() : FullBudget(short_drain()) {}
};

// Calls started after the drain's notice are still served until its final GOAWAY, which
// never comes here: the connection must still have its window for them.
TEST_F(DrainedWaits, CallsRefusedByTheDrainGiveTheirBytesBack) {
  ASSERT_TRUE(full_);
  test::H2Client client(front_.port(), {.withhold_goaway = true, .ack_pings = false});
  ASSERT_EQ(can_take_job(client), 0);
  std::vector<std::int32_t> waiting;
  for (int i = 0; i < 16; ++i) {
    waiting.push_back(client.send_headers(launch_headers(), false));
    client.send_data(waiting.back(), window_of_launch(1000), false);
  }
  ASSERT_TRUE(client.wait_until([&] { return client.connection_send_window() == 0; }));
  front_.shut_down();
  for (const auto id : waiting) {
    ASSERT_TRUE(client.wait_closed(id));
    EXPECT_EQ(client.stream(id).reset_code, NGHTTP2_REFUSED_STREAM);
  }
  EXPECT_EQ(can_take_job(client), 0);
}

GrpcConnectionPolicy short_hold_stall() {
  GrpcConnectionPolicy policy;
  policy.hold_stall = 200ms;
  return policy;
}

TEST(HoldStall, AHolderThatSendsNothingMoreLosesItsHoldAndItsWaiterGetsTheRoom) {
  test::InProcessFrontEnd front(test::Protocol::grpc, short_hold_stall());
  auto held = front.budget().try_hold(CallerBudget::kAllCallersBytes - 4'000'000, true);
  ASSERT_TRUE(held);
  test::H2Client holder(front.port());
  const auto stalled = holder.send_headers(launch_headers(), false);
  holder.send_data(stalled, test::grpc_prefix(4'000'000) + "some", false);
  ASSERT_TRUE(holder.flush());

  // Another caller waits for the room the stalled one holds, and gets it once it is given back.
  test::H2Client waiter(front.port());
  ASSERT_EQ(can_take_job(waiter), 0);
  const auto queued = waiter.send_headers(launch_headers(), false);
  waiter.send_data(queued, test::grpc_prefix(1000), false);
  ASSERT_TRUE(waiter.flush());

  ASSERT_TRUE(holder.wait_closed(stalled));
  EXPECT_EQ(holder.stream(stalled).reset_code, NGHTTP2_REFUSED_STREAM);
  // Its message then arrives whole, and is judged: not a launch request.
  waiter.send_data(queued, std::string(1000, '\xff'), true);
  ASSERT_TRUE(waiter.wait_closed(queued));
  EXPECT_EQ(waiter.stream(queued).reset_code, std::nullopt);
  EXPECT_TRUE(test::grpc_status(waiter.stream(queued)).has_value());
}

TEST(HoldStall, AHolderThatTheConnectionsWindowHoldsBackKeepsItsHold) {
  test::InProcessFrontEnd front(test::Protocol::grpc, short_hold_stall());
  auto held = front.budget().try_hold(CallerBudget::kAllCallersBytes - 4'000'000, true);
  ASSERT_TRUE(held);
  test::H2Client client(front.port());
  const auto holder = client.send_headers(launch_headers(), false);
  client.send_data(holder, test::grpc_prefix(4'000'000), false);
  // Sixteen waiters fill the connection's window with bytes that wait for room: the holder
  // can send nothing more, through no fault of its own.
  for (int i = 0; i < 16; ++i)
    client.send_data(client.send_headers(launch_headers(), false), window_of_launch(1000), false);
  ASSERT_TRUE(client.wait_until([&] { return client.connection_send_window() <= 5; }));
  EXPECT_FALSE(client.wait_until([&] { return client.stream(holder).closed; }, 1s));
}

TEST(WriteStall, APeerThatNeverReadsIsCutOff) {
  GrpcConnectionPolicy policy;
  policy.write_stall = 200ms;
  test::InProcessFrontEnd front(test::Protocol::grpc, policy);
  test::H2Client client(front.port());
  ASSERT_EQ(can_take_job(client), 0);
  client.set_reading(false);
  // Each PING is acknowledged: the acknowledgements pile up in the sockets until the daemon's
  // write cannot go on. Bounded: far more than loopback sockets hold.
  for (int batch = 0; batch < 400 && !client.peer_closed(); ++batch) {
    client.send_pings(1000);
    (void)client.flush();
  }
  EXPECT_TRUE(client.wait_until([&] { return client.peer_closed(); }));
}

}  // namespace
}  // namespace nprh
