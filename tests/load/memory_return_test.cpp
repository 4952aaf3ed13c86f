// Memory that many connections made the daemon take goes back to the system once they have
// gone: within 10 s the resident set is back within twice its idle figure.
#include <gtest/gtest.h>
#include <sys/resource.h>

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

// Connections opened before the test waits for the daemon to take them, below its backlog.
constexpr std::size_t kBatch = 64;

struct Load {
  std::size_t connections;
  std::string start;  // what each sends, and then nothing more
};

Load load_of(FrontEnd front_end) {
  if (front_end == FrontEnd::rest) {
    // A header that never ends, 30 KB of it: 12 MB in all, within what callers without the
    // token may make the daemon hold.
    return {400, "GET / HTTP/1.1\r\nx-pad: " + std::string(30'000, 'p')};
  }
  // The client preface and an empty SETTINGS frame: a session and its read buffer each.
  return {2000,
          std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9)};
}

class MemoryReturnLoad : public ::testing::TestWithParam<FrontEnd> {};

TEST_P(MemoryReturnLoad, TheResidentSetComesBackOnceConnectionsHaveGone) {
  rlimit descriptors{};
  ::getrlimit(RLIMIT_NOFILE, &descriptors);
  descriptors.rlim_cur = descriptors.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &descriptors);

  if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator keeps what is freed in quarantine";
  const FrontEnd front_end = GetParam();
  const Load load = load_of(front_end);
  if (descriptors.rlim_cur < load.connections + 256)
    GTEST_SKIP() << "the test cannot hold " << load.connections << " connections";
  Daemon::Options options;
  options.http1 = front_end == FrontEnd::rest;
  Daemon daemon(options);
  const pid_t pid = daemon.process().pid();
  if (soft_descriptor_limit(pid) < 2 * load.connections + 256)
    GTEST_SKIP() << "the daemon cannot hold " << load.connections << " connections";

  auto checker = load_caller(front_end, daemon.address(), kTestToken);
  ASSERT_TRUE(is_can_take_true(checker->can_take_job()));
  const std::size_t idle = resident_kib(pid);

  const std::size_t descriptors_before = open_descriptors(pid);
  std::vector<LoopbackConnection> peers;
  peers.reserve(load.connections);
  for (std::size_t i = 0; i < load.connections; ++i) {
    peers.emplace_back(daemon.port());
    ASSERT_TRUE(peers.back().connected()) << "connection " << i;
    ASSERT_TRUE(peers.back().send(load.start)) << "connection " << i;
    // Paced by what the daemon has taken, so that its backlog never overflows.
    if (i % kBatch == kBatch - 1 || i + 1 == load.connections) {
      ASSERT_TRUE(
          wait_until([&] { return open_descriptors(pid) >= descriptors_before + i + 1; }, 10s))
          << "the daemon took " << open_descriptors(pid) - descriptors_before << " of " << i + 1;
    }
  }
  // What the peers sent has been read once it shows.
  std::size_t full = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        full = resident_kib(pid);
        return full > 2 * idle;
      },
      10s))
      << "the load took too little to show anything: " << full << " KiB, idle " << idle;

  peers.clear();
  ASSERT_TRUE(wait_until([&] { return open_descriptors(pid) <= descriptors_before; }, 10s));
  const auto gone = std::chrono::steady_clock::now();
  std::size_t after = 0;
  const bool returned = wait_until(
      [&] {
        after = resident_kib(pid);
        return after <= 2 * idle;
      },
      10s);
  std::printf("%s: RSS %zu KiB idle, %zu KiB with %zu connections, %zu KiB %.1f s after\n",
              to_string(front_end).c_str(), idle, full, load.connections, after,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count());
  EXPECT_TRUE(returned) << after << " KiB, idle " << idle << " KiB";
  const Reply served = checker->can_take_job();
  EXPECT_TRUE(is_can_take_true(served)) << served.describe();
  EXPECT_EQ(daemon.terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(FrontEnds, MemoryReturnLoad,
                         ::testing::Values(FrontEnd::grpc, FrontEnd::rest), FrontEndName());

}  // namespace
}  // namespace nprh::test
