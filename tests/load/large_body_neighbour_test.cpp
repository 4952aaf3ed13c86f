// A caller whose connection shares a thread with one that sends the largest launch bodies: the
// daemon runs on one processor, so that it has one worker thread and both connections are on
// it. Parsing a whole 2 MiB body holds up that thread for a few milliseconds; this shows how
// long the neighbour's can-take-job answers wait meanwhile. Prints the neighbour's latencies
// alone and beside the large bodies; asserts only that every answer is right (timings on a
// shared machine are figures, not checks).
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "load/load_support.hpp"
#include "support/daemon.hpp"

namespace nprh::test {
namespace {

constexpr int kNeighbourCalls = kSanitized ? 200 : 2000;
constexpr int kLargeBodies = kSanitized ? 5 : 40;
constexpr auto kPhaseLimit = std::chrono::seconds(kSanitized ? 120 : 60);
// Quotes, each escaped in the JSON text: a body just under the 2 MiB limit, and the slowest to
// read of that size.
constexpr std::size_t kQuotes = 1'000'000;

// Processes started while it lives run on one processor (the first this thread may use).
class OneProcessor {
 public:
  OneProcessor() {
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ::sched_setaffinity(0, sizeof one, &one);
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;
  ~OneProcessor() { ::sched_setaffinity(0, sizeof saved_, &saved_); }

 private:
  cpu_set_t saved_{};
};

struct Latencies {
  std::vector<double> micros;

  [[nodiscard]] double at(double fraction) {
    std::sort(micros.begin(), micros.end());
    return micros[static_cast<std::size_t>(fraction * static_cast<double>(micros.size() - 1))];
  }
};

// can-take-job until `calls` are answered, `stop` is set or the phase's time is up.
Latencies neighbour_calls(Caller& caller, int calls, const std::atomic<bool>& stop) {
  Latencies latencies;
  const auto deadline = std::chrono::steady_clock::now() + kPhaseLimit;
  for (int i = 0; i < calls && !stop && std::chrono::steady_clock::now() < deadline; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const Reply reply = caller.can_take_job();
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(is_can_take_true(reply)) << reply.describe();
    latencies.micros.push_back(took.count());
  }
  return latencies;
}

void print(const char* phase, Latencies& latencies) {
  if (latencies.micros.empty()) return;
  std::printf("neighbour can-take-job %-28s %5zu calls: p50 %7.0f us, p99 %7.0f us, max %7.0f us\n",
              phase, latencies.micros.size(), latencies.at(0.5), latencies.at(0.99),
              latencies.at(1.0));
}

TEST(LargeBodyNeighbour, AnswersBetweenThePiecesOfTheLargestLaunchBodies) {
  std::optional<Daemon> daemon;
  {
    OneProcessor pinned;
    Daemon::Options options;
    options.http1 = true;
    daemon.emplace(options);
  }
  auto neighbour = load_caller(FrontEnd::rest, daemon->address(), kTestToken);
  std::atomic<bool> never{false};
  Latencies alone = neighbour_calls(*neighbour, kNeighbourCalls, never);

  // A wrong token: the body is read in full and as JSON before the token is checked, and
  // nothing is launched.
  const std::string specification(kQuotes, '"');
  std::atomic<bool> sending_done{false};
  std::atomic<int> bodies_sent{0};
  std::thread sender([&] {
    auto sender_caller = load_caller(FrontEnd::rest, daemon->address(), "not-the-token");
    const auto deadline = std::chrono::steady_clock::now() + kPhaseLimit;
    for (int i = 0; i < kLargeBodies && std::chrono::steady_clock::now() < deadline; ++i) {
      const Reply reply =
          sender_caller->launch_job("neighbour", static_cast<std::uint64_t>(i), specification, "");
      EXPECT_TRUE(reply.answered_with(13)) << reply.describe();  // 500 "Wrong authorization"
      ++bodies_sent;
    }
    sending_done = true;
  });
  const auto started = std::chrono::steady_clock::now();
  Latencies beside = neighbour_calls(*neighbour, kNeighbourCalls * 100, sending_done);
  sender.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;

  print("alone", alone);
  print("beside 2 MiB launch bodies", beside);
  std::printf("large bodies: %d of %zu bytes in %.2f s\n", bodies_sent.load(),
              specification.size() * 2, took.count());
  EXPECT_EQ(bodies_sent, kLargeBodies);
  EXPECT_FALSE(beside.micros.empty());
  EXPECT_EQ(daemon->terminate(), 0);
}

}  // namespace
}  // namespace nprh::test
