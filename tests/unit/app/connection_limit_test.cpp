// Both front ends with a small connection limit: peers that never presented the token give way
// to newcomers, earliest accepted first, while a connection that presented it keeps being
// served; when every open connection has, a newcomer is closed at once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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

constexpr std::string_view kToken = test::kFrontEndToken;
constexpr std::string_view kCanTakeJob = "/nimbrel.runner.PAASResourceRunner/CanTakeJob";
constexpr auto kDeadline = 10s;

using test::Protocol;

// One client connection, whichever the protocol.
class Peer {
 public:
  virtual ~Peer() = default;
  // A CanTakeJob with `token`, answered as that token deserves (true: the answer came).
  virtual bool call(std::string_view token) = 0;
  // Sends the beginning of a request and stops there, as a peer trickling its bytes would.
  virtual void start_request() = 0;
  // Sends the rest of it; true once it is answered.
  virtual bool finish_request() = 0;
  // True once the daemon has closed the connection.
  virtual bool wait_closed_by_daemon() = 0;
};

class RestPeer final : public Peer {
 public:
  explicit RestPeer(std::uint16_t port) : connection_(port) {
    if (!connection_.connected()) throw std::runtime_error("no connection");
  }

  bool call(std::string_view token) override {
    send("GET /can-take-job HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " + std::string(token) +
         "\r\n\r\n");
    const auto answer = read_answer();
    if (!answer) return false;
    const bool accepted = answer->starts_with("HTTP/1.1 200") && answer->ends_with("true");
    return token == kToken ? accepted : !accepted;
  }

  void start_request() override { send("GET / HTTP/1.1\r\nhos"); }

  bool finish_request() override {
    send("t: x\r\n\r\n");
    const auto answer = read_answer();
    return answer && answer->starts_with("HTTP/1.1 200");
  }

  bool wait_closed_by_daemon() override {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::string dropped;
    while (connection_.receive_some(dropped, deadline)) dropped.clear();
    return connection_.peer_closed();
  }

 private:
  void send(const std::string& bytes) { ASSERT_TRUE(connection_.send(bytes)); }

  // One answer with a Content-Length, whole; nullopt when the connection ends first.
  std::optional<std::string> read_answer() {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    std::string answer;
    for (;;) {
      if (const auto end = answer.find("\r\n\r\n"); end != std::string::npos) {
        const auto field = answer.find("Content-Length: ");
        const std::size_t length =
            field == std::string::npos ? 0 : std::stoul(answer.substr(field + 16));
        if (answer.size() >= end + 4 + length) return answer;
      }
      if (!connection_.receive_some(answer, deadline)) return std::nullopt;
    }
  }

  test::LoopbackConnection connection_;
};

class GrpcPeer final : public Peer {
 public:
  explicit GrpcPeer(std::uint16_t port) : client_(port) {}

  bool call(std::string_view token) override {
    const auto& stream =
        client_.request(test::grpc_request_headers(kCanTakeJob, token), test::grpc_frame(""));
    return test::grpc_status(stream) == (token == kToken ? 0 : 7);
  }

  void start_request() override {
    pending_ = client_.send_headers(test::grpc_request_headers(kCanTakeJob, "wrong"), false);
    client_.flush();
  }

  bool finish_request() override {
    client_.send_data(pending_, test::grpc_frame(""), true);
    return client_.wait_closed(pending_) && test::grpc_status(client_.stream(pending_)) == 7;
  }

  bool wait_closed_by_daemon() override { return client_.wait_peer_closed(); }

 private:
  test::H2Client client_;
  std::int32_t pending_ = 0;
};

std::unique_ptr<Peer> connect(Protocol protocol, std::uint16_t port) {
  if (protocol == Protocol::rest) return std::make_unique<RestPeer>(port);
  return std::make_unique<GrpcPeer>(port);
}

// The front end of the parameter's protocol. The test's peers are the test body's own, so
// they close before the fixture ends the front end, and its drain ends at once.
class FrontEndConnectionLimit : public ::testing::TestWithParam<Protocol> {
 protected:
  void serve(std::size_t limit) {
    front_end_.emplace(GetParam(), test::FrontEndSettings{.connection_limit = limit});
  }
  [[nodiscard]] std::unique_ptr<Peer> connect() const {
    return nprh::connect(GetParam(), front_end_->port());
  }

 private:
  std::optional<test::InProcessFrontEnd> front_end_;
};

TEST_P(FrontEndConnectionLimit, NeverAuthorizedPeersGiveWayEarliestFirst) {
  serve(3);
  // Each one answered before the next connects, so that the daemon has accepted them in order.
  auto coordinator = connect();
  ASSERT_TRUE(coordinator->call(kToken));
  auto first = connect();
  ASSERT_TRUE(first->call("wrong"));  // a wrong token authorizes nothing
  first->start_request();
  auto second = connect();
  ASSERT_TRUE(second->call("wrong"));
  second->start_request();

  // At the limit: the newcomer is served and the earliest never-authorized peer closed, even
  // though it is in the middle of a request.
  auto newcomer = connect();
  EXPECT_TRUE(newcomer->call("wrong"));
  EXPECT_TRUE(first->wait_closed_by_daemon());
  EXPECT_TRUE(second->finish_request());
  EXPECT_TRUE(coordinator->call(kToken));

  // The next newcomer displaces the second; the coordinator stays.
  auto later = connect();
  EXPECT_TRUE(later->call(kToken));
  EXPECT_TRUE(second->wait_closed_by_daemon());
  EXPECT_TRUE(coordinator->call(kToken));
  EXPECT_TRUE(newcomer->call("wrong"));
}

TEST_P(FrontEndConnectionLimit, WhenEveryConnectionHasAuthorizedANewcomerIsClosedAtOnce) {
  serve(2);
  auto one = connect();
  ASSERT_TRUE(one->call(kToken));
  auto two = connect();
  ASSERT_TRUE(two->call(kToken));

  auto newcomer = connect();
  EXPECT_TRUE(newcomer->wait_closed_by_daemon());
  EXPECT_TRUE(one->call(kToken));
  EXPECT_TRUE(two->call(kToken));
}

INSTANTIATE_TEST_SUITE_P(BothFrontEnds, FrontEndConnectionLimit,
                         ::testing::Values(Protocol::rest, Protocol::grpc), [](const auto& info) {
                           return info.param == Protocol::rest ? "Rest" : "Grpc";
                         });

}  // namespace
}  // namespace nprh
