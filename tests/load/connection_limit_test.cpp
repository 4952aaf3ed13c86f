// The real connection limit of each front end, filled with peers that never present the token
// and each send the start of a request: every one past the limit makes the daemon close one of
// them, its descriptors stay bounded, and a caller with the token is served throughout. Prints
// the resident set with the connections open.
#include "net/connection_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "load/load_support.hpp"
#include "support/daemon.hpp"
#include "support/loopback.hpp"
#include "support/wait.hpp"

namespace nprh::test {
namespace {

using namespace std::chrono_literals;

// Connections beyond the limit; each of them makes the daemon close one.
constexpr std::size_t kBeyond = 64;
// Connections opened before the test waits for the daemon to take them, below its backlog.
constexpr std::size_t kBatch = 64;
// The daemon's own descriptors besides its connections: standard streams, the listener, the
// runtime's, the log's.
constexpr std::size_t kOwnDescriptors = 64;
// What the kernel may hand over in one read before the close: the daemon's SETTINGS, say.
constexpr int kReadsBeforeTheClose = 16;

// True once the daemon has closed or reset `peer`; drops what it sent before. Does not wait.
bool closed_by_daemon(LoopbackConnection& peer) {
  std::string nothing_to_send;
  std::string dropped;
  for (int reads = 0; reads < kReadsBeforeTheClose && !peer.peer_closed(); ++reads) {
    dropped.clear();
    peer.exchange(nothing_to_send, &dropped, std::chrono::steady_clock::now());
    if (dropped.empty()) break;
  }
  return peer.peer_closed();
}

class ConnectionLimitLoad : public ::testing::TestWithParam<FrontEnd> {};

TEST_P(ConnectionLimitLoad, PeersWithoutTheTokenCannotHoldMoreThanTheLimit) {
  // The test holds as many connections as the daemon, and a few more.
  rlimit descriptors{};
  ::getrlimit(RLIMIT_NOFILE, &descriptors);
  descriptors.rlim_cur = descriptors.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &descriptors);

  const FrontEnd front_end = GetParam();
  Daemon::Options options;
  options.http1 = front_end == FrontEnd::rest;
  Daemon daemon(options);
  const pid_t pid = daemon.process().pid();
  const std::size_t limit = net::connection_limit(
      soft_descriptor_limit(pid),
      front_end == FrontEnd::rest ? net::kRestConnectionCost : net::kGrpcConnectionCost);
  if (descriptors.rlim_cur < limit + kBeyond + 256)
    GTEST_SKIP() << "the test cannot hold " << limit + kBeyond << " connections";

  auto checker = load_caller(front_end, daemon.address(), kTestToken);
  ASSERT_TRUE(is_can_take_true(checker->can_take_job()));
  const std::size_t rss_before = resident_kib(pid);

  // The start of a request that never ends: a header line, or the client preface alone.
  const std::string start =
      front_end == FrontEnd::rest ? "GET / HTTP/1.1\r\nhos" : "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  // Paced by what the daemon has taken, so that its backlog never overflows: the kernel would
  // drop the connection attempts, which retry only a second later. The checker's connection
  // holds one place of the limit.
  const std::size_t descriptors_before = open_descriptors(pid);
  std::vector<LoopbackConnection> peers;
  peers.reserve(limit + kBeyond);
  for (std::size_t i = 0; i < limit + kBeyond; ++i) {
    peers.emplace_back(daemon.port());
    ASSERT_TRUE(peers.back().connected()) << "connection " << i;
    ASSERT_TRUE(peers.back().send(start)) << "connection " << i;
    if (i % kBatch == kBatch - 1) {
      ASSERT_TRUE(wait_until(
          [&] { return open_descriptors(pid) >= descriptors_before + std::min(i + 1, limit - 1); },
          10s))
          << "the daemon took no more than " << open_descriptors(pid) - descriptors_before;
    }
  }

  // The checker's connection has authorized and counts too: one more than kBeyond are closed.
  std::size_t closed = 0;
  const bool all_closed = wait_until(
      [&] {
        closed =
            static_cast<std::size_t>(std::count_if(peers.begin(), peers.end(), closed_by_daemon));
        return closed >= kBeyond + 1;
      },
      20s);
  const std::size_t rss_full = resident_kib(pid);
  const std::size_t open = open_descriptors(pid);
  std::printf(
      "%s connection limit %zu: %zu connections opened, %zu closed by the daemon, %zu "
      "descriptors open; RSS %zu KiB before, %zu KiB with the connections (%zu bytes each)\n",
      to_string(front_end).c_str(), limit, peers.size(), closed, open, rss_before, rss_full,
      (rss_full - std::min(rss_full, rss_before)) * 1024 / limit);
  EXPECT_TRUE(all_closed);
  EXPECT_EQ(closed, kBeyond + 1);
  EXPECT_LE(open, limit + kOwnDescriptors);
  const Reply served = checker->can_take_job();
  EXPECT_TRUE(is_can_take_true(served)) << served.describe();

  // Closed by the test first, the peers leave the drain nothing to wait for.
  peers.clear();
  EXPECT_EQ(daemon.terminate(), 0) << "the daemon's exit status at SIGTERM";
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, ConnectionLimitLoad,
                         ::testing::Values(FrontEnd::grpc, FrontEnd::rest), FrontEndName());

}  // namespace
}  // namespace nprh::test
