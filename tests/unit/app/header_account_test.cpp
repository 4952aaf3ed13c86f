// Header bytes of requests in progress are held in the caller budget: on a connection that has
// never authorized from the budget of callers without the token, where a request that finds
// no room is refused and the earliest connection that has never authorized is closed; on one
// that has authorized in the figure for all callers, never refused.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/grpc_wire.hpp"
#include "support/h2_client.hpp"
#include "support/loopback.hpp"
#include "unit/app/front_end_fixture.hpp"

namespace nprh {
namespace {

using namespace std::chrono_literals;
using test::kFrontEndToken;

constexpr std::string_view kCanTakeJob = "/nimbrel.runner.PAASResourceRunner/CanTakeJob";
constexpr std::uint32_t kRefusedStream = 0x7;
constexpr std::size_t kPad = 8000;

// True once the front end has closed `peer`, within `timeout`.
bool closed_by_front_end(test::LoopbackConnection& peer, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string dropped;
  while (!peer.peer_closed() && std::chrono::steady_clock::now() < deadline) {
    dropped.clear();
    (void)peer.receive_some(dropped, deadline);
  }
  return peer.peer_closed();
}

test::Headers padded(std::string_view token) {
  auto headers = test::grpc_request_headers(kCanTakeJob, token);
  headers.emplace_back("x-pad", std::string(kPad, 'p'));
  return headers;
}

TEST(HeaderAccount, GrpcStreamsWithoutRoomAreRefusedAndTheEarliestUnauthorizedGoes) {
  test::InProcessFrontEnd front(test::Protocol::grpc);
  // Room for two padded header lists of callers without the token, not three.
  auto taken = front.budget().try_hold(CallerBudget::kWrongTokenBytes - 2 * (kPad + 4000), false);
  ASSERT_TRUE(taken);

  test::LoopbackConnection earliest(front.port());
  ASSERT_TRUE(earliest.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  ASSERT_TRUE(earliest.wait_until_peer_read(10s));
  test::H2Client client(front.port());
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(client.send_headers(padded("wrong"), false));
  ASSERT_TRUE(client.wait_closed(ids[2]));
  EXPECT_EQ(client.stream(ids[2]).reset_code, kRefusedStream);
  EXPECT_FALSE(client.stream(ids[0]).closed);
  EXPECT_FALSE(client.stream(ids[1]).closed);
  EXPECT_TRUE(closed_by_front_end(earliest, 10s));

  // Their holds go with the streams: a reset gives the room back.
  client.send_rst_stream(ids[0], 0x8);
  const std::int32_t again = client.send_headers(padded("wrong"), false);
  client.send_data(again, test::grpc_frame(""), true);
  ASSERT_TRUE(client.wait_closed(again));
  EXPECT_EQ(test::grpc_status(client.stream(again)), 7);  // answered, not refused
}

TEST(HeaderAccount, GrpcStreamsOfAnAuthorizedConnectionCountButAreNeverRefused) {
  test::InProcessFrontEnd front(test::Protocol::grpc);
  test::H2Client client(front.port());
  ASSERT_EQ(test::grpc_status(client.request(
                test::grpc_request_headers(kCanTakeJob, kFrontEndToken), test::grpc_frame(""))),
            0);
  // Every byte of both budgets held: the small one full, the large one all but 10 KB.
  auto small = front.budget().try_hold(CallerBudget::kWrongTokenBytes, false);
  auto large = front.budget().try_hold(
      CallerBudget::kAllCallersBytes - CallerBudget::kWrongTokenBytes - 10'000, true);
  ASSERT_TRUE(small && large);

  std::vector<std::int32_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(client.send_headers(padded(kFrontEndToken), false));
  // A ping's acknowledgement comes after the streams' headers were taken.
  client.send_pings(1);
  ASSERT_TRUE(client.wait_until([&] { return client.ping_acks() == 1; }));
  for (const auto id : ids) EXPECT_FALSE(client.stream(id).closed) << id;
  // Counted: the figure for all callers is past its bound.
  EXPECT_FALSE(front.budget().try_hold(1, true));

  for (const auto id : ids) client.send_data(id, test::grpc_frame(""), true);
  for (const auto id : ids) {
    ASSERT_TRUE(client.wait_closed(id));
    EXPECT_EQ(test::grpc_status(client.stream(id)), 0) << id;
  }
  EXPECT_TRUE(front.budget().try_hold(1, true));
}

TEST(HeaderAccount, RestHeadersWithoutRoomCloseTheirConnectionAndTheEarliestUnauthorized) {
  test::InProcessFrontEnd front(test::Protocol::rest);
  constexpr std::size_t kPart = 40'000;
  // Room for one unfinished header, not two.
  auto taken = front.budget().try_hold(CallerBudget::kWrongTokenBytes - kPart - 10'000, false);
  ASSERT_TRUE(taken);
  const std::string unfinished = "GET / HTTP/1.1\r\nx-pad: " + std::string(kPart, 'p');

  test::LoopbackConnection earliest(front.port());
  ASSERT_TRUE(earliest.send("GET / HTTP/1.1\r\n"));
  ASSERT_TRUE(earliest.wait_until_peer_read(10s));
  test::LoopbackConnection first(front.port());
  ASSERT_TRUE(first.send(unfinished));
  ASSERT_TRUE(first.wait_until_peer_read(10s));
  test::LoopbackConnection second(front.port());
  ASSERT_TRUE(second.send(unfinished));

  EXPECT_TRUE(closed_by_front_end(second, 10s));
  EXPECT_TRUE(closed_by_front_end(earliest, 10s));
  // The one held was left open: it finishes and is answered, and its room is given back.
  ASSERT_TRUE(first.send("\r\nconnection: close\r\n\r\n"));
  EXPECT_NE(first.receive(10s).find("HTTP/1.1 200 OK"), std::string::npos);
  auto rest = front.budget().try_hold(kPart, false);
  EXPECT_TRUE(rest);
}

TEST(HeaderAccount, RestHeadersOfAnAuthorizedConnectionAreNeverRefused) {
  test::InProcessFrontEnd front(test::Protocol::rest);
  test::LoopbackConnection peer(front.port());
  ASSERT_TRUE(peer.send("GET /can-take-job HTTP/1.1\r\nauthorization: Bearer " +
                        std::string(kFrontEndToken) + "\r\n\r\n"));
  ASSERT_NE(peer.receive(10s, 1).find("HTTP/1.1"), std::string::npos);
  auto small = front.budget().try_hold(CallerBudget::kWrongTokenBytes, false);
  ASSERT_TRUE(small);
  ASSERT_TRUE(peer.send("GET / HTTP/1.1\r\nx-pad: " + std::string(40'000, 'p')));
  ASSERT_TRUE(peer.wait_until_peer_read(10s));
  ASSERT_TRUE(peer.send("\r\nconnection: close\r\n\r\n"));
  EXPECT_NE(peer.receive(10s).find("HTTP/1.1 200 OK"), std::string::npos);
}

}  // namespace
}  // namespace nprh
