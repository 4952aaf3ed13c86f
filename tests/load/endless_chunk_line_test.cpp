// Connections that send a chunk line without end, all at once, while a caller with the token
// keeps asking: each is answered 400 and closed, the caller is served throughout, and the
// daemon's resident set (printed) stays near where it started instead of growing with every
// byte sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "load/load_support.hpp"
#include "support/daemon.hpp"
#include "support/loopback.hpp"

namespace nprh::test {
namespace {

constexpr unsigned kConnections = 20;
// Each connection stops after this much, or after kSendTime, if it is never answered.
constexpr std::size_t kMaxBytesPerConnection = 8 << 20;
constexpr auto kSendTime = std::chrono::seconds(3);
// Room for the connections' buffers and the allocator's slack: far below what the bytes sent
// would take if they were kept.
constexpr std::size_t kRssGrowthKib = (kSanitized ? 128 : 32) * 1024;

TEST(EndlessChunkLine, AnsweredAndClosedWhileMemoryStaysFlat) {
  Daemon::Options options;
  options.http1 = true;
  if (kSanitized) options.env.emplace_back("ASAN_OPTIONS", "quarantine_size_mb=16");
  Daemon daemon(options);
  const pid_t pid = daemon.process().pid();
  auto checker = load_caller(FrontEnd::rest, daemon.address(), kTestToken);
  ASSERT_TRUE(is_can_take_true(checker->can_take_job()));
  const std::size_t rss_before = resident_kib(pid);

  std::atomic<unsigned> answered_400{0};
  std::atomic<std::size_t> bytes_sent{0};
  std::atomic<unsigned> finished{0};
  std::vector<std::thread> attackers;
  for (unsigned i = 0; i < kConnections; ++i) {
    attackers.emplace_back([&] {
      LoopbackConnection connection(daemon.port());
      const std::string piece(64 * 1024, 'a');
      bool open =
          connection.send("GET / HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n1;a=");
      std::string answer;
      const auto deadline = std::chrono::steady_clock::now() + kSendTime;
      std::size_t sent = 0;
      while (open && answer.empty() && sent < kMaxBytesPerConnection &&
             std::chrono::steady_clock::now() < deadline) {
        open = connection.send(piece);
        sent += piece.size();
        answer = connection.receive(std::chrono::milliseconds(1), 64);
      }
      if (answer.empty()) answer = connection.receive(std::chrono::seconds(1), 64);
      if (answer.rfind("HTTP/1.1 400", 0) == 0) ++answered_400;
      bytes_sent += sent;
      ++finished;
    });
  }

  std::size_t rss_peak = rss_before;
  unsigned checks = 0;
  while (finished < kConnections) {
    const Reply capacity = checker->can_take_job();
    EXPECT_TRUE(is_can_take_true(capacity)) << capacity.describe();
    ++checks;
    rss_peak = std::max(rss_peak, resident_kib(pid));
  }
  for (auto& attacker : attackers) attacker.join();
  const std::size_t rss_after = resident_kib(pid);

  std::printf(
      "endless chunk line: %u connections, %zu KiB sent, %u answered 400, %u checks; "
      "RSS %zu KiB before, %zu KiB peak, %zu KiB after\n",
      kConnections, bytes_sent.load() / 1024, answered_400.load(), checks, rss_before, rss_peak,
      rss_after);
  EXPECT_EQ(answered_400, kConnections);
  EXPECT_LT(rss_peak, rss_before + kRssGrowthKib);
  EXPECT_TRUE(is_can_take_true(checker->can_take_job()));
  checker.reset();
  EXPECT_EQ(daemon.terminate(), 0);
}

}  // namespace
}  // namespace nprh::test
