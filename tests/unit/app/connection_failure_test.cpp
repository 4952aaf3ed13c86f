// A failure inside a connection's work (here an allocation that fails deep in a real read):
// gRPC resets the one stream it belongs to and serves the connection's other calls; a REST
// connection whose task fails ends with one warning and its socket closed. Either way the
// front end goes on serving other connections.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <string>
#include <string_view>

#include "support/grpc_wire.hpp"
#include "support/h2_client.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"
#include "support/wait.hpp"
#include "unit/app/front_end_fixture.hpp"
#include "unit/support/allocation_fault.hpp"

namespace nprh {
namespace {

using namespace std::chrono_literals;
using test::kFrontEndToken;

constexpr std::string_view kCanTakeJob = "/nimbrel.runner.PAASResourceRunner/CanTakeJob";
constexpr std::string_view kEnded = "Connection ended by an internal error";

bool grpc_call_answered(test::H2Client& client) {
  const auto& stream =
      client.request(test::grpc_request_headers(kCanTakeJob, kFrontEndToken), test::grpc_frame(""));
  return test::grpc_status(stream) == 0 && stream.reset_code == std::nullopt;
}

std::string rest_get(std::uint16_t port) {
  test::LoopbackConnection connection(port);
  if (!connection.send("GET /can-take-job HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " +
                       std::string(kFrontEndToken) + "\r\nconnection: close\r\n\r\n"))
    return {};
  return connection.receive(10s);
}

TEST(ConnectionFailure, GrpcStreamWhoseBufferCannotBeHadIsResetAndItsNeighboursAreServed) {
  test::InProcessFrontEnd front(test::Protocol::grpc);
  (void)test::LogCapture::instance().take();
  test::H2Client client(front.port());
  ASSERT_TRUE(grpc_call_answered(client));

  // The message's buffer is reserved at its announced size when its prefix arrives.
  constexpr std::uint32_t kAnnounced = 3'000'001;
  test::AllocationFault fault(kAnnounced + 1);
  const auto id =
      client.send_headers(test::grpc_request_headers(kCanTakeJob, kFrontEndToken), false);
  client.send_data(id, test::grpc_prefix(kAnnounced), false);
  ASSERT_TRUE(client.wait_closed(id));
  EXPECT_TRUE(fault.struck());
  EXPECT_EQ(client.stream(id).reset_code, NGHTTP2_INTERNAL_ERROR);

  EXPECT_TRUE(grpc_call_answered(client)) << "the same connection";
  test::H2Client second(front.port());
  EXPECT_TRUE(grpc_call_answered(second)) << "another connection";
  EXPECT_EQ(test::LogCapture::instance().take().find(kEnded), std::string::npos);
}

TEST(ConnectionFailure, RestConnectionWhoseTaskFailsEndsWithOneWarningAndClosesItsSocket) {
  test::InProcessFrontEnd front(test::Protocol::rest);
  (void)test::LogCapture::instance().take();

  // The body's buffer is reserved at its announced length before any of it is read.
  constexpr std::size_t kLength = 1'000'001;
  test::AllocationFault fault(kLength + 1);
  test::LoopbackConnection failing(front.port());
  ASSERT_TRUE(failing.send("POST /launch-job HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " +
                           std::string(kFrontEndToken) +
                           "\r\ncontent-type: application/json\r\ncontent-length: " +
                           std::to_string(kLength) + "\r\n\r\n{"));
  EXPECT_EQ(failing.receive(10s), "") << "closed unanswered";
  EXPECT_TRUE(failing.peer_closed());
  EXPECT_TRUE(fault.struck());

  std::string logged;
  ASSERT_TRUE(test::wait_until(
      [&] {
        logged += test::LogCapture::instance().take();
        return logged.find(kEnded) != std::string::npos;
      },
      10s));
  EXPECT_TRUE(rest_get(front.port()).starts_with("HTTP/1.1 200")) << "another connection";
  logged += test::LogCapture::instance().take();
  const std::string line =
      " WARN nimbrel_paas_runner_helper::net: Connection ended by an internal error: "
      "std::bad_alloc\n";
  const auto at = logged.find(line);
  ASSERT_NE(at, std::string::npos) << logged;
  EXPECT_EQ(logged.find(kEnded, at + line.size()), std::string::npos) << "one line";
}

}  // namespace
}  // namespace nprh
