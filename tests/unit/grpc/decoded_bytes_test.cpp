#include "grpc/decoded_bytes.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace nprh {
namespace {

using namespace std::chrono_literals;

// Steps of (time, bytes) against a limit of 100: whether the last one is over it.
TEST(DecodedBytes, CountsWhatTheLastTenSecondsDecoded) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::chrono::milliseconds, std::size_t>> steps;
    bool over;
  };
  const Case cases[] = {
      {"at the limit", {{0ms, 60}, {5000ms, 40}}, false},
      {"past it within the window", {{0ms, 60}, {5000ms, 40}, {9900ms, 1}}, true},
      {"ten seconds apart still count together", {{0ms, 60}, {10'000ms, 50}}, true},
      {"what has left the window", {{0ms, 60}, {11'000ms, 50}}, false},
      {"a bucket reused for a later second", {{0ms, 90}, {22'000ms, 20}, {23'000ms, 20}}, false},
      {"one large block", {{0ms, 101}}, true},
  };
  // Whole seconds from a base well away from the clock's start.
  const auto base = DecodedBytes::Clock::time_point(1000s);
  for (const auto& c : cases) {
    DecodedBytes decoded(100);
    bool over = false;
    for (const auto& [at, bytes] : c.steps) over = decoded.add(bytes, base + at);
    EXPECT_EQ(over, c.over) << c.name;
  }
}

}  // namespace
}  // namespace nprh
