// The raw HTTP/2 test client against the real daemon: what the raw gRPC cases build on.
#include "support/h2_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/daemon.hpp"
#include "support/grpc_wire.hpp"

namespace nprh::test {
namespace {

// Each test starts its own daemon and drives it over a single client connection. A call goes out
// whole through request(), or piecewise through send_headers and send_data, where the returned
// stream id is then used to wait on the stream and read it. expect_answered_ok holds the shape of
// a good unary answer, so piecewise calls wait for the stream to close before using it.
constexpr std::string_view kCanTakeJob = "/nimbrel.runner.PAASResourceRunner/CanTakeJob";

void expect_answered_ok(const H2Stream& stream, const std::string& what) {
  EXPECT_TRUE(stream.closed) << what;
  EXPECT_EQ(header_value(stream.headers, ":status"), "200") << what;
  EXPECT_EQ(header_value(stream.headers, "content-type"), "application/grpc") << what;
  EXPECT_EQ(grpc_status(stream), 0) << what;
  const auto messages = grpc_messages(stream.data);
  // A fatal assertion leaves only this helper, not the calling test; it is needed here because the
  // next line dereferences messages.
  ASSERT_TRUE(messages) << what;
  EXPECT_EQ(messages->size(), 1u) << what;
  EXPECT_FALSE(stream.reset_code) << what;
}

TEST(H2Client, UnaryCallsAreAnsweredHoweverTheRequestIsFramed) {
  Daemon daemon;
  H2Client client(daemon.port(), {.auto_window_update = false});
  const Headers headers = grpc_request_headers(kCanTakeJob, kTestToken);

  expect_answered_ok(client.request(headers, grpc_frame("")), "one DATA frame");

  const std::int32_t split = client.send_headers(headers, false);
  // An empty message still has gRPC's five-byte prefix, so this makes five DATA frames; none ends
  // the stream, which is left to the empty frame after them.
  client.send_data_frames(split, grpc_frame(""), 1, false);
  client.send_data(split, "", true);
  ASSERT_TRUE(client.wait_closed(split));
  expect_answered_ok(client.stream(split), "one byte per DATA frame, then an empty one");
  EXPECT_EQ(client.protocol_error(), "");
  EXPECT_TRUE(client.goaways().empty());
}

TEST(H2Client, ResetsReachTheServerAndTheConnectionServesOn) {
  Daemon daemon;
  H2Client client(daemon.port());
  const Headers headers = grpc_request_headers(kCanTakeJob, kTestToken);

  // The request is left open, so the reset hits a call still waiting for its body.
  const std::int32_t cancelled = client.send_headers(headers, false);
  client.send_rst_stream(cancelled, 0x8);  // CANCEL
  ASSERT_TRUE(client.wait_closed(cancelled));
  EXPECT_EQ(client.stream(cancelled).close_code, 0x8u);

  EXPECT_EQ(client.send_reset_flood(headers, 300), 300u);
  expect_answered_ok(client.request(headers, grpc_frame("")), "after the resets");
}

TEST(H2Client, AnswersWaitForTheWindowTheTestOpens) {
  Daemon daemon;
  // Flow control covers DATA but not HEADERS, so with a zero window the response headers arrive
  // while the body is held back.
  H2Client client(daemon.port(), {.auto_window_update = false, .initial_window_size = 0});
  const std::int32_t id = client.send_headers(grpc_request_headers(kCanTakeJob, kTestToken), false);
  client.send_data(id, grpc_frame(""), true);
  ASSERT_TRUE(client.wait_until([&] { return !client.stream(id).headers.empty(); }));
  EXPECT_EQ(client.stream(id).data, "");
  EXPECT_FALSE(client.stream(id).closed);

  client.open_window(id, 65'535);
  ASSERT_TRUE(client.wait_closed(id));
  expect_answered_ok(client.stream(id), "once the window is open");
}

TEST(H2Client, PingsAreAcknowledged) {
  Daemon daemon;
  H2Client client(daemon.port());
  client.send_pings(2);
  EXPECT_TRUE(client.wait_until([&] { return client.ping_acks() == 2; }));
}

TEST(H2Client, SeesTheConnectionEndAtSigterm) {
  Daemon daemon;
  H2Client client(daemon.port());
  ASSERT_TRUE(client.flush());
  // Exit status 0 shows a clean shutdown, not death by the signal.
  EXPECT_EQ(daemon.terminate(), 0);
  EXPECT_TRUE(client.wait_peer_closed());
}

}  // namespace
}  // namespace nprh::test
