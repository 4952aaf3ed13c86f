// The REST front end in-process with short stall bounds: a peer that sends requests and never
// reads their answers loses its connection once a write has waited the bound, at any time
// and in the drain, so that the drain ends; a launch body that holds room in the caller budget
// and brings no byte for the bound loses its connection unanswered, and its room goes to the
// next; queries, which hold nothing, are answered while the budget is full; requests still
// arriving in the drain get the drain's arrival time, then their connections are closed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/loopback.hpp"
#include "support/wait.hpp"
#include "unit/app/front_end_fixture.hpp"

namespace nprh::test {
namespace {

using namespace std::chrono_literals;

// Sends requests that need no token, one after the other without reading an answer, until
// the connection takes no more: both sides' buffers are full, and the daemon's answer waits.
// False if that did not come within the bounds.
bool pipeline_until_stuck(LoopbackConnection& peer) {
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += "GET / HTTP/1.1\r\nhost: x\r\n\r\n";
  std::string out;
  for (int batches = 0; batches < 1000 && !peer.peer_closed();) {
    if (out.empty()) {
      out = batch;
      ++batches;
    }
    const std::size_t before = out.size();
    peer.exchange(out, nullptr, std::chrono::steady_clock::now() + 200ms);
    if (out.size() == before) return true;
  }
  return false;
}

// True once the daemon has closed (or reset) the connection, without reading its answers.
bool closed_by_daemon(LoopbackConnection& peer, std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        std::string nothing;
        peer.exchange(nothing, nullptr, std::chrono::steady_clock::now() + 10ms);
        return peer.peer_closed();
      },
      timeout);
}

TEST(RestStalls, APeerThatNeverReadsItsAnswersLosesItsConnectionAtAnyTimeAndInTheDrain) {
  for (const bool drain : {false, true}) {
    SCOPED_TRACE(drain ? "in the drain" : "before the drain");
    InProcessFrontEnd front_end(Protocol::rest,
                                {.connection_limit = 128, .rest = {.write = 300ms}});
    {
      LoopbackConnection peer(front_end.port());
      ASSERT_TRUE(peer.connected());
      ASSERT_TRUE(pipeline_until_stuck(peer));
      if (drain) front_end.shut_down();
      EXPECT_TRUE(closed_by_daemon(peer, 10s));
      if (drain) {
        EXPECT_TRUE(front_end.drained(10s));
      }
    }
    if (drain) continue;
    // A peer that reads is served as ever.
    LoopbackConnection reader(front_end.port());
    ASSERT_TRUE(reader.send("GET / HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n"));
    EXPECT_TRUE(reader.receive(10s).starts_with("HTTP/1.1 200 OK\r\n"));
  }
}

// The head of the next answer (up to its blank line), or what came before the time-out or the
// close.
std::string read_head(LoopbackConnection& peer, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string received;
  while (received.find("\r\n\r\n") == std::string::npos && peer.receive_some(received, deadline)) {
  }
  return received;
}

// True when an answer, or the end of the connection, is there to read now.
bool readable_now(LoopbackConnection& peer) {
  std::string nothing;
  std::string received;
  peer.exchange(nothing, &received, std::chrono::steady_clock::now());
  return !received.empty() || peer.peer_closed();
}

TEST(RestStalls, AHeldBodyThatBringsNoByteGivesItsRoomBackAndQueriesAreAnsweredMeanwhile) {
  InProcessFrontEnd front_end(Protocol::rest, {.connection_limit = 128, .rest = {.held_body = 2s}});
  const std::string auth = "authorization: Bearer " + std::string(kFrontEndToken) + "\r\n";
  const std::string announce =
      "POST /launch-job HTTP/1.1\r\nhost: x\r\n" + auth +
      "content-type: application/json\r\nexpect: 100-continue\r\ncontent-length: 2097152\r\n\r\n";
  constexpr std::string_view kGoAhead = "HTTP/1.1 100 Continue\r\n\r\n";
  // 64 bodies of the launch limit hold the 128 MiB for all callers; none sends a byte of it.
  std::vector<std::unique_ptr<LoopbackConnection>> holders;
  for (int i = 0; i < 64; ++i) {
    holders.push_back(std::make_unique<LoopbackConnection>(front_end.port()));
    ASSERT_TRUE(holders.back()->send(announce)) << i;
    ASSERT_EQ(read_head(*holders.back(), 10s), kGoAhead) << i;
  }
  LoopbackConnection waiting(front_end.port());
  ASSERT_TRUE(waiting.send(announce));
  ASSERT_TRUE(waiting.wait_until_peer_read(10s));

  struct Query {
    std::string request;
    std::string status_line;
  };
  const std::vector<Query> queries{
      {"GET / HTTP/1.1\r\n", "HTTP/1.1 200 OK"},
      {"GET /can-take-job HTTP/1.1\r\n" + auth, "HTTP/1.1 200 OK"},
      {"GET /r/7 HTTP/1.1\r\n" + auth, "HTTP/1.1 404 Not Found"},
      {"DELETE /r/7 HTTP/1.1\r\n" + auth, "HTTP/1.1 204 No Content"},
  };
  for (const auto& query : queries) {
    LoopbackConnection peer(front_end.port());
    ASSERT_TRUE(peer.send(query.request + "host: x\r\n\r\n"));
    EXPECT_TRUE(read_head(peer, 10s).starts_with(query.status_line + "\r\n")) << query.request;
  }
  // Still full when the queries were answered: the launch has not had its go-ahead.
  EXPECT_FALSE(readable_now(waiting));

  // The holders are closed unanswered, and the waiting launch gets the room and is judged.
  ASSERT_EQ(read_head(waiting, 10s), kGoAhead);
  for (auto& holder : holders) {
    EXPECT_EQ(holder->receive(10s), "");
    EXPECT_TRUE(holder->peer_closed());
  }
  ASSERT_TRUE(waiting.send(std::string(2097152, 'x')));
  EXPECT_TRUE(read_head(waiting, 10s).starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

// A request with the token that waits for room in the caller budget is, in the drain, one still
// arriving: it gets the drain's arrival time, then its connection is closed unanswered, as are
// those whose bodies the go-ahead asked for and never came.
TEST(RestStalls, RequestsStillArrivingAreClosedOnceTheDrainsArrivalTimeIsOver) {
  InProcessFrontEnd front_end(Protocol::rest,
                              {.connection_limit = 128, .rest = {.drain_arrival = 300ms}});
  const std::string announce =
      "POST /launch-job HTTP/1.1\r\nhost: x\r\nauthorization: Bearer " +
      std::string(kFrontEndToken) +
      "\r\ncontent-type: application/json\r\nexpect: 100-continue\r\ncontent-length: "
      "2097152\r\n\r\n";
  // 64 bodies of the launch limit hold the 128 MiB for all callers.
  std::vector<std::unique_ptr<LoopbackConnection>> holders;
  for (int i = 0; i < 64; ++i) {
    holders.push_back(std::make_unique<LoopbackConnection>(front_end.port()));
    ASSERT_TRUE(holders.back()->send(announce)) << i;
    ASSERT_EQ(read_head(*holders.back(), 10s), "HTTP/1.1 100 Continue\r\n\r\n") << i;
  }
  LoopbackConnection waiting(front_end.port());
  ASSERT_TRUE(waiting.send(announce));
  ASSERT_TRUE(waiting.wait_until_peer_read(10s));
  EXPECT_EQ(read_head(waiting, 100ms), "") << "no go-ahead while there is no room";

  // Taken before the drain starts its arrival timer, so that the time measured is not short of it.
  const auto drain_start = std::chrono::steady_clock::now();
  front_end.shut_down();
  // Closed unanswered: nothing comes before the end of the stream.
  auto closed_unanswered = [](LoopbackConnection& peer) {
    return peer.receive(10s).empty() && peer.peer_closed();
  };
  EXPECT_TRUE(closed_unanswered(waiting));
  // After the arrival time, not at once, and well before the daemon's own 5 s.
  const auto closed_after = std::chrono::steady_clock::now() - drain_start;
  EXPECT_GE(closed_after, 300ms);
  EXPECT_LT(closed_after, 4s);
  for (auto& holder : holders) EXPECT_TRUE(closed_unanswered(*holder));
  EXPECT_TRUE(front_end.drained(10s));
}

}  // namespace
}  // namespace nprh::test
