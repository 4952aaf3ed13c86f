// The standard health service on an in-process gRPC front end, before and after the drain
// starts: answered without the token, Watch seeing the change and ending, and no log line.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "service/caller_budget.hpp"
#include "support/grpc_wire.hpp"
#include "support/h2_client.hpp"
#include "support/log_capture.hpp"
#include "unit/app/front_end_fixture.hpp"

namespace nprh {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCheck = "/grpc.health.v1.Health/Check";
constexpr std::string_view kWatch = "/grpc.health.v1.Health/Watch";
constexpr std::string_view kRunner = "nimbrel.runner.PAASResourceRunner";
const std::string kServing("\x08\x01", 2);
const std::string kNotServing("\x08\x02", 2);
const std::string kServiceUnknown("\x08\x03", 2);

std::string request_for(std::string_view service) {
  if (service.empty()) return {};
  return std::string{'\x0a', static_cast<char>(service.size())} + std::string(service);
}

struct Answer {
  std::optional<int> status;
  std::vector<std::string> messages;
};

Answer answer_of(const test::H2Stream& stream) {
  return {test::grpc_status(stream),
          test::grpc_messages(stream.data).value_or(std::vector<std::string>{"<torn>"})};
}

// The drain's final GOAWAY waits for its PING's acknowledgement, which this client never sends,
// for as long as the policy says, and the client does not heed the first: streams opened after
// the drain starts are still served.
GrpcConnectionPolicy slow_final_goaway() {
  GrpcConnectionPolicy policy;
  policy.drain_ping_wait = 60s;
  return policy;
}

test::H2Client::Options no_ping_acks() {
  test::H2Client::Options options;
  options.ack_pings = false;
  options.withhold_goaway = true;
  return options;
}

class GrpcHealth : public testing::Test {
 protected:
  GrpcHealth() { (void)test::LogCapture::instance().take(); }

  Answer check(std::string_view service, std::string_view token = "") {
    return answer_of(client_.request(test::grpc_request_headers(kCheck, token),
                                     test::grpc_frame(request_for(service))));
  }
  // Opens a Watch and waits for its first message.
  std::int32_t watch(std::string_view service) {
    const auto id = client_.send_headers(test::grpc_request_headers(kWatch, ""), false);
    client_.send_data(id, test::grpc_frame(request_for(service)), true);
    EXPECT_TRUE(client_.wait_until([&] { return client_.stream(id).data.size() >= 7; })) << service;
    return id;
  }

  test::InProcessFrontEnd front_{test::Protocol::grpc, slow_final_goaway()};
  test::H2Client client_{front_.port(), no_ping_acks()};
};

TEST_F(GrpcHealth, AnswersWithoutTheTokenAndWatchesEndWithTheDrain) {
  struct Case {
    std::string_view service;
    std::string_view token;
    std::optional<int> status;
    std::vector<std::string> messages;
  };
  const std::vector<Case> serving{
      {"", "", 0, {kServing}},
      {kRunner, "", 0, {kServing}},
      {kRunner, "wrong-token", 0, {kServing}},
      {kRunner, test::kFrontEndToken, 0, {kServing}},
      {"grpc.health.v1.Health", "", 5, {}},
      {"nimbrel.runner.PAASResourceRunner2", "", 5, {}},
  };
  for (const auto& c : serving) {
    const auto answer = check(c.service, c.token);
    EXPECT_EQ(answer.status, c.status) << c.service;
    EXPECT_EQ(answer.messages, c.messages) << c.service;
  }
  const auto own = watch("");
  const auto runner = watch(kRunner);
  const auto other = watch("other");
  EXPECT_EQ(answer_of(client_.stream(own)).messages, std::vector<std::string>{kServing});
  EXPECT_EQ(answer_of(client_.stream(other)).messages, std::vector<std::string>{kServiceUnknown});
  EXPECT_FALSE(client_.stream(own).end_stream) << "a Watch stays open";
  EXPECT_FALSE(client_.stream(other).end_stream) << "also for a name it does not serve";

  front_.shut_down();
  ASSERT_TRUE(client_.wait_until([&] {
    return client_.stream(own).end_stream && client_.stream(runner).end_stream &&
           client_.stream(other).end_stream;
  }));
  for (const auto id : {own, runner}) {
    EXPECT_EQ(answer_of(client_.stream(id)).status, 14) << "UNAVAILABLE, which clients retry";
    EXPECT_EQ(answer_of(client_.stream(id)).messages,
              (std::vector<std::string>{kServing, kNotServing}));
  }
  EXPECT_EQ(answer_of(client_.stream(other)).status, 14);
  EXPECT_EQ(answer_of(client_.stream(other)).messages, std::vector<std::string>{kServiceUnknown});

  // Calls that come once the drain has started, before the final GOAWAY.
  EXPECT_EQ(check("").messages, std::vector<std::string>{kNotServing});
  EXPECT_EQ(check("other").status, 5);
  const auto late = client_.request(test::grpc_request_headers(kWatch, ""), test::grpc_frame(""));
  EXPECT_EQ(answer_of(late).status, 14);
  EXPECT_EQ(answer_of(late).messages, std::vector<std::string>{kNotServing});

  (void)log::flush_for(5s);
  EXPECT_EQ(test::LogCapture::instance().take(), "") << "health calls log nothing";
}

TEST_F(GrpcHealth, AWatchEndsAtItsDeadline) {
  auto headers = test::grpc_request_headers(kWatch, "");
  headers.emplace_back("grpc-timeout", "50m");
  const auto& watched = client_.request(headers, test::grpc_frame(""));
  EXPECT_EQ(answer_of(watched).status, 4) << "DEADLINE_EXCEEDED";
  EXPECT_EQ(answer_of(watched).messages, std::vector<std::string>{kServing});
}

// A message in pieces needs room in the budget; without it, the call is refused for the room,
// not for its (absent) token.
TEST_F(GrpcHealth, AMessageInPiecesFindingNoRoomIsNoFailedAuthorization) {
  const auto full = front_.budget().try_hold(CallerBudget::kAllCallersBytes, true);
  ASSERT_TRUE(full);
  const auto id = client_.send_headers(test::grpc_request_headers(kCheck, ""), false);
  client_.send_data_frames(id, test::grpc_frame(request_for(kRunner)), 5, true);
  ASSERT_TRUE(client_.wait_closed(id));
  EXPECT_EQ(test::grpc_status(client_.stream(id)), 8) << "RESOURCE_EXHAUSTED";
  EXPECT_EQ(test::grpc_message(client_.stream(id)), "no room for the request message");
}

TEST_F(GrpcHealth, RefusesWhatItCannotDecodeAndWhatIsNotOneOfItsMethods) {
  const auto torn = client_.request(test::grpc_request_headers(kCheck, ""),
                                    test::grpc_frame(std::string("\x0a\x05"
                                                                 "ab",
                                                                 4)));
  EXPECT_EQ(test::grpc_status(torn), 13) << "INTERNAL, as for every undecodable message";
  const auto unknown = client_.request(
      test::grpc_request_headers("/grpc.health.v1.Health/List", ""), test::grpc_frame(""));
  EXPECT_EQ(test::grpc_status(unknown), 12) << "UNIMPLEMENTED, as any other path";
  const auto watch_torn = client_.request(test::grpc_request_headers(kWatch, ""),
                                          test::grpc_frame(std::string("\x08\x01", 2)));
  EXPECT_EQ(test::grpc_status(watch_torn), 13);
  EXPECT_TRUE(test::grpc_messages(watch_torn.data).value_or(std::vector<std::string>{"x"}).empty());
}

}  // namespace
}  // namespace nprh
