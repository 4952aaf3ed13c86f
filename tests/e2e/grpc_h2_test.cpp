// The gRPC front end frame by frame, with the raw HTTP/2 client: what stock gRPC clients
// cannot send, the connection's limits, keep-alive pings and the drain at SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "nimbrel_runner.pb.h"
#include "support/daemon.hpp"
#include "support/grpc_wire.hpp"
#include "support/h2_client.hpp"
#include "support/wait.hpp"

namespace nprh::test {
namespace {

constexpr std::string_view kCanTakeJob = "/nimbrel.runner.PAASResourceRunner/CanTakeJob";
constexpr std::string_view kJobStatus = "/nimbrel.runner.PAASResourceRunner/JobStatus";
constexpr std::uint32_t kNoError = 0x0;
constexpr std::uint32_t kCancel = 0x8;

Headers without(Headers headers, std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return h.first == name; });
  return headers;
}

Headers with(Headers headers, std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return headers;
}

Headers replaced(Headers headers, std::string_view name, std::string value) {
  for (auto& h : headers) {
    if (h.first == name) h.second = value;
  }
  return headers;
}

std::string unknown_job() {
  nimbrel::runner::Job job;
  job.set_runner_name("r");
  job.set_job_id(1);
  return job.SerializeAsString();
}

// The gRPC status of a CanTakeJob with the token on a connection of its own: what a fault on
// another connection must leave as it was.
std::optional<int> status_on_a_new_connection(const Daemon& daemon) {
  H2Client caller(daemon.port());
  return grpc_status(caller.request(grpc_request_headers(kCanTakeJob, kTestToken), grpc_frame("")));
}

// One request on a fresh connection, sent as `send` says; the stream's record once it closed.
struct RawCase {
  const char* name;
  std::function<std::int32_t(H2Client&)> send;
  int status;
  std::optional<std::string> message;  // nullopt: no "grpc-message" at all
  std::optional<std::uint32_t> reset;  // RST_STREAM the daemon sends after its answer
  std::size_t messages = 0;            // response messages
};

TEST(GrpcH2, RequestsNoStockClientSends) {
  Daemon daemon;
  const Headers call = grpc_request_headers(kCanTakeJob, kTestToken);
  auto whole = [](Headers headers, std::string body) {
    return [headers = std::move(headers), body = std::move(body)](H2Client& client) {
      const std::int32_t id = client.send_headers(headers, false);
      client.send_data(id, body, true);
      return id;
    };
  };
  const std::vector<RawCase> cases = {
      {"compressed flag without an encoding", whole(call, grpc_frame("", true)), 13,
       "protocol error: received message with compressed-flag but no grpc-encoding was "
       "specified",
       std::nullopt, 0},
      {"an encoding other than identity", whole(with(call, "grpc-encoding", "br"), grpc_frame("")),
       12, "Content is compressed with `br` which isn't supported", std::nullopt, 0},
      {"a content type that is not gRPC's",
       whole(replaced(call, "content-type", "text/plain"), grpc_frame("")), 0, std::nullopt,
       std::nullopt, 1},
      {"no te", whole(without(call, "te"), grpc_frame("")), 2, "Missing :te header", std::nullopt,
       0},
      {"a method other than POST, checked before the path",
       whole(replaced(grpc_request_headers("/x.Y/Z", kTestToken), ":method", "PUT"),
             grpc_frame("")),
       2, "Bad method header", std::nullopt, 0},
      {"an unknown path, its body never read",
       [&](H2Client& client) {
         const std::int32_t id =
             client.send_headers(grpc_request_headers("/x.Y/Z", kTestToken), false);
         client.send_data(id, grpc_prefix(1000), false);
         return id;
       },
       12, std::nullopt, kNoError, 0},
      {"a message above the limit, judged from its prefix",
       [&](H2Client& client) {
         const std::int32_t id = client.send_headers(call, false);
         client.send_data(id, grpc_prefix(4 * 1024 * 1024 + 1), false);
         return id;
       },
       11, "Error, message length too large: found 4194305 bytes, the limit is: 4194304 bytes",
       kNoError, 0},
      {"a body that ends inside the prefix", whole(call, grpc_prefix(0).substr(0, 3)), 13,
       "Missing request message.", std::nullopt, 0},
      {"a message split over many DATA frames",
       [&](H2Client& client) {
         const std::int32_t id =
             client.send_headers(grpc_request_headers(kJobStatus, kTestToken), false);
         client.send_data_frames(id, grpc_frame(unknown_job()), 1, false);
         client.send_data(id, "", true);
         return id;
       },
       5, "No such job", std::nullopt, 0},
      {"a deadline that passes before the message is complete",
       [&](H2Client& client) {
         const std::int32_t id = client.send_headers(with(call, "grpc-timeout", "20m"), false);
         client.send_data(id, grpc_prefix(10), false);
         return id;
       },
       4, "Deadline Exceeded", kNoError, 0},
      {"a header list above 16 KiB",
       whole(with(call, "x-padding", std::string(17 * 1024, 'p')), grpc_frame("")), 8,
       "request header list larger than the limit of 16384 bytes", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    H2Client client(daemon.port());
    const std::int32_t id = c.send(client);
    ASSERT_TRUE(client.wait_closed(id)) << c.name;
    const H2Stream& stream = client.stream(id);
    EXPECT_EQ(header_value(stream.headers, ":status"), "200") << c.name;
    EXPECT_EQ(grpc_status(stream), c.status) << c.name;
    EXPECT_EQ(grpc_message(stream), c.message) << c.name;
    EXPECT_EQ(stream.reset_code, c.reset) << c.name;
    const auto messages = grpc_messages(stream.data);
    ASSERT_TRUE(messages) << c.name;
    EXPECT_EQ(messages->size(), c.messages) << c.name;
    // Each refusal costs its own stream only.
    EXPECT_EQ(grpc_status(client.request(call, grpc_frame(""))), 0) << c.name;
    EXPECT_TRUE(client.goaways().empty()) << c.name;
  }
}

TEST(GrpcH2, AStreamResetBeforeItsMessageLeavesTheConnectionServing) {
  Daemon daemon;
  H2Client client(daemon.port());
  const Headers call = grpc_request_headers(kCanTakeJob, kTestToken);
  const std::int32_t id = client.send_headers(call, false);
  client.send_rst_stream(id, kCancel);
  ASSERT_TRUE(client.wait_closed(id));
  EXPECT_TRUE(client.stream(id).headers.empty());
  EXPECT_EQ(grpc_status(client.request(call, grpc_frame(""))), 0);
}

TEST(GrpcH2, AResetFloodEndsItsConnectionOnly) {
  Daemon daemon;
  const Headers call = grpc_request_headers(kCanTakeJob, kTestToken);
  H2Client flooder(daemon.port());
  (void)flooder.send_reset_flood(call, 5000);
  ASSERT_TRUE(flooder.wait_until([&] { return !flooder.goaways().empty(); }));
  EXPECT_TRUE(flooder.wait_peer_closed());

  EXPECT_EQ(status_on_a_new_connection(daemon), 0);
}

// nghttp2 takes a stream beyond the acknowledged limit for a broken client: the connection
// ends with GOAWAY PROTOCOL_ERROR, and other connections are served on.
TEST(GrpcH2, AStreamBeyondTheLimitEndsItsConnection) {
  Daemon daemon;
  const Headers call = grpc_request_headers(kCanTakeJob, kTestToken);
  H2Client client(daemon.port(), {.lift_stream_limit = true});
  ASSERT_EQ(grpc_status(client.request(call, grpc_frame(""))), 0);  // the settings are acked
  std::vector<std::int32_t> open;
  for (int i = 0; i < 100; ++i) open.push_back(client.send_headers(call, false));
  // A hundred at once are taken: the first is answered after the last has arrived.
  client.send_data(open.front(), grpc_frame(""), true);
  ASSERT_TRUE(client.wait_closed(open.front()));
  EXPECT_EQ(grpc_status(client.stream(open.front())), 0);
  EXPECT_TRUE(client.goaways().empty());

  (void)client.send_headers(call, false);
  (void)client.send_headers(call, false);
  ASSERT_TRUE(client.wait_until([&] { return !client.goaways().empty(); }));
  EXPECT_EQ(client.goaways().front().error_code, 0x1u);
  EXPECT_TRUE(client.wait_peer_closed());

  EXPECT_EQ(status_on_a_new_connection(daemon), 0);
}

TEST(GrpcH2, AnswersToAWindowNeverOpenedWaitWhileOthersAreServed) {
  Daemon daemon;
  const Headers call = grpc_request_headers(kCanTakeJob, kTestToken);
  H2Client stuck(daemon.port(), {.auto_window_update = false, .initial_window_size = 0});
  std::vector<std::int32_t> ids;
  for (int i = 0; i < 50; ++i) {
    ids.push_back(stuck.send_headers(call, false));
    stuck.send_data(ids.back(), grpc_frame(""), true);
  }
  ASSERT_TRUE(stuck.wait_until([&] { return !stuck.stream(ids.back()).headers.empty(); }));
  for (const auto id : ids) EXPECT_EQ(stuck.stream(id).data, "");

  EXPECT_EQ(status_on_a_new_connection(daemon), 0);
}

TEST(GrpcH2, PingsBackToBackAreAllAcknowledged) {
  Daemon daemon;
  H2Client client(daemon.port());
  constexpr std::size_t kPings = 20'000;
  for (std::size_t sent = 0; sent < kPings; sent += 1000) client.send_pings(1000);
  ASSERT_TRUE(client.wait_until([&] { return client.ping_acks() == kPings; }))
      << client.ping_acks() << " peer closed " << client.peer_closed() << " goaways "
      << client.goaways().size() << " " << client.protocol_error()
      << daemon.process().stderr_text();
  EXPECT_TRUE(client.goaways().empty());
  EXPECT_EQ(
      grpc_status(client.request(grpc_request_headers(kCanTakeJob, kTestToken), grpc_frame(""))),
      0);
}

// Four wrong-token calls announcing nearly the largest message spend the small budget (their
// header lists count in it too): the next wrong-token call is refused from its prefix, and
// callers with the token go on being served.
TEST(GrpcH2, WrongTokenCallersCannotHoldMoreThanTheirBudget) {
  Daemon daemon;
  const Headers wrong = grpc_request_headers(kCanTakeJob, "wrong");
  H2Client holder(daemon.port());
  for (int i = 0; i < 4; ++i) {
    const std::int32_t id = holder.send_headers(wrong, false);
    holder.send_data(id, grpc_prefix(4 * 1024 * 1024 - 16 * 1024), false);
  }
  // The holder's own fifth call is refused only once its four hold the budget: the other
  // caller comes after that, whichever thread serves which connection.
  const std::int32_t fifth = holder.send_headers(wrong, false);
  holder.send_data(fifth, grpc_prefix(100'000), false);
  ASSERT_TRUE(holder.wait_closed(fifth));
  ASSERT_EQ(grpc_status(holder.stream(fifth)), 7);

  H2Client caller(daemon.port());
  const std::int32_t refused = caller.send_headers(wrong, false);
  caller.send_data(refused, grpc_prefix(100'000), false);
  ASSERT_TRUE(caller.wait_closed(refused));
  EXPECT_EQ(grpc_status(caller.stream(refused)), 7);
  EXPECT_EQ(grpc_message(caller.stream(refused)), "Wrong authorization");
  EXPECT_EQ(caller.stream(refused).reset_code, kNoError);
  const Headers call = grpc_request_headers(kJobStatus, kTestToken);
  EXPECT_EQ(grpc_status(caller.request(call, grpc_frame(unknown_job()))), 5);
  // A wrong-token call with nothing to hold is answered as ever.
  EXPECT_EQ(grpc_message(caller.request(wrong, grpc_frame(""))), "Wrong authorization");
}

// Calls without the token log within a quota shared by all connections; the calls left out
// are counted in WARN lines, and every call with the token is logged.
TEST(GrpcH2, CallsWithoutTheTokenAreLoggedWithinTheirQuota) {
  Daemon daemon;
  auto& out = daemon.process();
  const Headers wrong = with(grpc_request_headers(kCanTakeJob, "wrong"), "x-caller", "nobody");
  const Headers right = grpc_request_headers(kCanTakeJob, kTestToken);
  constexpr int kWrong = 300;
  constexpr int kRight = 60;
  constexpr int kPerConnection = 10;  // below the refusals that close a connection
  const auto started = std::chrono::steady_clock::now();
  std::optional<H2Client> holder;
  H2Client served(daemon.port());
  for (int i = 0; i < kWrong; ++i) {
    if (i % kPerConnection == 0) holder.emplace(daemon.port());
    ASSERT_EQ(grpc_status(holder->request(wrong, grpc_frame(""))), 7);
    if (i % (kWrong / kRight) == 0) {
      ASSERT_EQ(grpc_status(served.request(right, grpc_frame(""))), 0);
    }
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();

  const auto count = [](const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  const std::string_view report = " calls without the daemon's token were not logged";
  // Every call is either logged or counted, once the last second's report is out.
  const auto accounted = [&] {
    const std::string text = out.stdout_text();
    std::size_t logged = 0;
    std::size_t reported = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"x-caller\": \"nobody\"") != std::string::npos &&
          line.find("close time.busy=") != std::string::npos)
        ++logged;
      if (const auto at = line.find(report); at != std::string::npos) {
        EXPECT_NE(line.find(" WARN nimbrel_paas_runner_helper::log: "), std::string::npos) << line;
        reported += std::stoul(line.substr(line.rfind(' ', at - 1) + 1));
      }
    }
    EXPECT_LE(logged, static_cast<std::size_t>(50 * (seconds + 2))) << text;
    return logged + reported == kWrong;
  };
  EXPECT_TRUE(wait_until(accounted, 10s)) << out.stdout_text();
  EXPECT_EQ(count(out.stdout_text(),
                  "}:can_take_job: nimbrel_paas_runner_helper::service: "
                  "Processing"),
            static_cast<std::size_t>(kRight));
}

// A connection that has never authorized is closed with GOAWAY ENHANCE_YOUR_CALM once its 16th
// PERMISSION_DENIED has gone; nothing else counts, nor anything once the token has matched.
TEST(GrpcH2, RefusalsOfAuthorizationEndANeverAuthorizedConnection) {
  Daemon daemon;
  constexpr std::uint32_t kEnhanceYourCalm = 0xb;
  const Headers wrong = grpc_request_headers(kCanTakeJob, "wrong");
  const Headers missing = without(wrong, "authorization");
  const Headers right = grpc_request_headers(kCanTakeJob, kTestToken);
  const Headers unknown_method =
      grpc_request_headers("/nimbrel.runner.PAASResourceRunner/Nope", "wrong");
  const auto times = [](std::vector<Headers> calls, int n, const Headers& one) {
    for (int i = 0; i < n; ++i) calls.push_back(one);
    return calls;
  };
  struct Case {
    const char* name;
    std::vector<Headers> calls;
    bool closed;  // after the last one
  };
  const Case cases[] = {
      {"sixteen wrong tokens", times({}, 16, wrong), true},
      {"missing counts alike", times(times({}, 8, missing), 8, wrong), true},
      {"fifteen", times({}, 15, wrong), false},
      {"other answers do not count", times(times({}, 15, wrong), 5, unknown_method), false},
      {"authorized first", times({right}, 20, wrong), false},
      {"authorized after some", times(times({}, 10, wrong), 1, right), false},
  };
  for (const auto& c : cases) {
    H2Client client(daemon.port());
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      const H2Stream& answer = client.request(c.calls[i], grpc_frame(""));
      ASSERT_TRUE(answer.closed) << c.name << " #" << i;
      if (i + 1 < c.calls.size()) {
        EXPECT_TRUE(client.goaways().empty()) << c.name << " #" << i;
      } else if (c.closed) {
        EXPECT_EQ(grpc_status(answer), 7) << c.name;  // the last answer goes before the GOAWAY
      }
    }
    if (c.closed) {
      ASSERT_TRUE(client.wait_peer_closed()) << c.name;
      ASSERT_EQ(client.goaways().size(), 1u) << c.name;
      EXPECT_EQ(client.goaways().front().error_code, kEnhanceYourCalm) << c.name;
    } else {
      EXPECT_EQ(grpc_status(client.request(right, grpc_frame(""))), 0) << c.name;
      EXPECT_TRUE(client.goaways().empty()) << c.name;
    }
  }
}

// Header blocks that decode to more than 1 MiB within 10 s close a connection that has never
// authorized (GOAWAY ENHANCE_YOUR_CALM); an authorized one decodes what it sends.
TEST(GrpcH2, HeaderDecodingIsBoundedWhileNeverAuthorized) {
  Daemon daemon;
  constexpr std::uint32_t kEnhanceYourCalm = 0xb;
  constexpr std::size_t kPad = 8000;
  constexpr int kCalls = 200;  // 1.6 MB of header fields
  // A method that is not served: answered UNIMPLEMENTED, which refuses no authorization.
  const Headers padded = with(grpc_request_headers("/nimbrel.runner.PAASResourceRunner/Nope", "x"),
                              "x-pad", std::string(kPad, 'p'));
  struct Case {
    const char* name;
    bool authorize_first;
  };
  for (const Case c : {Case{"never authorized", false}, Case{"authorized", true}}) {
    H2Client client(daemon.port());
    if (c.authorize_first) {
      ASSERT_EQ(grpc_status(
                    client.request(grpc_request_headers(kCanTakeJob, kTestToken), grpc_frame(""))),
                0);
    }
    int answered = 0;
    for (; answered < kCalls && client.goaways().empty() && !client.peer_closed(); ++answered) {
      if (!client.request(padded, grpc_frame("")).closed) break;
    }
    if (c.authorize_first) {
      EXPECT_EQ(answered, kCalls) << c.name;
      EXPECT_TRUE(client.goaways().empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(client.wait_peer_closed()) << c.name;
    ASSERT_FALSE(client.goaways().empty()) << c.name;
    EXPECT_EQ(client.goaways().front().error_code, kEnhanceYourCalm) << c.name;
    // Closed once past 1 MiB, not before (the other fields of a call are under 300 bytes).
    EXPECT_GE(answered * (kPad + 300), std::size_t{1} << 20) << c.name;
    EXPECT_LE(answered * kPad, (std::size_t{1} << 20) + 2 * kPad) << c.name;
  }
}

// --- the drain ---------------------------------------------------------------------------

constexpr std::int32_t kNoticeId = 0x7fffffff;

TEST(GrpcH2Drain, StreamsBetweenTheNoticeAndTheFinalGoawayAreServedLaterOnesNot) {
  Daemon daemon;
  const Headers call = grpc_request_headers(kCanTakeJob, kTestToken);
  H2Client watcher(daemon.port());
  H2Client between(daemon.port());
  H2Client late(daemon.port(), {.withhold_goaway = true});
  // Every connection takes one call first: the daemon has accepted it before the SIGTERM, and
  // it has a stream the final GOAWAY covers.
  for (H2Client* client : {&watcher, &between, &late})
    ASSERT_EQ(grpc_status(client->request(call, grpc_frame(""))), 0);
  // Reads nothing until it has sent its next call: it cannot acknowledge the drain's PING before.
  between.set_reading(false);

  daemon.process().signal(SIGTERM);
  ASSERT_TRUE(watcher.wait_until([&] { return !watcher.goaways().empty(); }));
  EXPECT_EQ(watcher.goaways().front().last_stream_id, kNoticeId);

  const std::int32_t served = between.send_headers(call, false);
  between.send_data(served, grpc_frame(""), true);
  ASSERT_TRUE(between.flush());
  between.set_reading(true);
  ASSERT_TRUE(between.wait_closed(served));
  EXPECT_EQ(grpc_status(between.stream(served)), 0);

  ASSERT_TRUE(late.wait_until([&] { return late.goaways().size() == 2; }));
  EXPECT_EQ(late.goaways().back().error_code, kNoError);
  const std::int32_t ignored = late.send_headers(call, false);
  late.send_data(ignored, grpc_frame(""), true);
  ASSERT_TRUE(late.flush());
  EXPECT_TRUE(late.wait_peer_closed());
  EXPECT_TRUE(late.stream(ignored).headers.empty());
  EXPECT_GT(ignored, late.goaways().back().last_stream_id);

  EXPECT_TRUE(watcher.wait_peer_closed());
  EXPECT_TRUE(between.wait_peer_closed());
  EXPECT_EQ(daemon.process().wait_exit(20s), 0);
}

}  // namespace
}  // namespace nprh::test
