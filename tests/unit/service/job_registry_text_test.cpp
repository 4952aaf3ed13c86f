// The registry's rendering is logged by every capacity query over gRPC, before the token is
// checked: it must stay small whatever the registry holds.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/job_registry.hpp"

namespace nprh {
namespace {

// Table-driven checks of the exact text `debug_string()` gives for a registry. Each case feeds its
// jobs through `child_started` into a registry of its own, so no entry carries over to the next.
// The text is then compared whole with one assembled by `entry`, or handed to the case's `check`,
// which uses `count_of` where the number of entries shown is not fixed in advance.
nimbrel::runner::Job job(std::string name, std::uint64_t id) {
  nimbrel::runner::Job j;
  j.set_runner_name(std::move(name));
  j.set_job_id(id);
  return j;
}

// The name comes already quoted and escaped, so a case can put the cut mark and byte count after
// the closing quote.
std::string entry(const std::string& quoted_name, std::uint64_t id) {
  return "WrappedJob(Job { runner_name: " + quoted_name + ", job_id: " + std::to_string(id) +
         " }): PaasResourceJobStatus { running: true, exit_code: 0 }";
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(JobRegistryText, IsBoundedPerEntryAndInTotal) {
  const std::string a256(256, 'a');
  // 255 bytes, then a two-byte character across the 256-byte mark.
  const std::string split = std::string(255, 'b') + "\xC3\xA9zzz";
  struct Case {
    std::string name;
    std::vector<nimbrel::runner::Job> jobs;
    // The whole text, or empty when `check` decides.
    std::string expected;
    // An empty function tests as false, which selects the comparison with `expected`.
    std::function<void(const std::string&)> check;
  };
  std::vector<nimbrel::runner::Job> many;
  for (std::uint64_t id = 0; id < 10'000; ++id) many.push_back(job("runner", id));

  // The small case adds its jobs out of order and expects them by name, then by numeric id: 9
  // comes before 10. In the split case a cut at 256 bytes would keep only the first byte of the
  // two-byte character, so 255 are kept of 255 + 2 + 3 = 260.
  const Case cases[] = {
      {"empty", {}, "{}", {}},
      {"small, unchanged",
       {job("b", 1), job("a", 10), job("a", 9), job("q\"\n", 0)},
       "{" + entry("\"a\"", 9) + ", " + entry("\"a\"", 10) + ", " + entry("\"b\"", 1) + ", " +
           entry(R"("q\"\n")", 0) + "}",
       {}},
      {"a name of exactly the bound, unchanged",
       {job(a256, 1)},
       "{" + entry('"' + a256 + '"', 1) + "}",
       {}},
      {"a name of 4 MiB",
       {job(std::string(4u << 20, 'a'), 1)},
       "{" + entry('"' + a256 + "\"... (4194304 bytes)", 1) + "}",
       {}},
      {"a cut before a character, not inside it",
       {job(split, 2)},
       "{" + entry('"' + std::string(255, 'b') + "\"... (260 bytes)", 2) + "}",
       {}},
      {"10,000 entries: the first ones, then a count of the rest",
       many,
       {},
       [](const std::string& text) {
         // The closing count takes 18 bytes with four digits, which the extra 32 covers.
         EXPECT_LE(text.size(), JobRegistry::kShownBytes + 32);
         EXPECT_EQ(
             text.rfind("{" + entry("\"runner\"", 0) + ", " + entry("\"runner\"", 1) + ", ", 0),
             0u);
         const std::size_t shown = count_of(text, "WrappedJob(");
         EXPECT_GT(shown, 100u);
         const std::string tail = ", ... (" + std::to_string(10'000 - shown) + " more)}";
         // Without this stop, the unsigned subtraction below could wrap and `substr` would throw.
         ASSERT_GE(text.size(), tail.size());
         EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
         // The last one shown is the one before those counted.
         EXPECT_NE(text.find(entry("\"runner\"", shown - 1) + tail), std::string::npos);
       }},
      {"many 4 MiB names",
       {job(std::string(4u << 20, 'x'), 1), job(std::string(4u << 20, 'y'), 1),
        job(std::string(4u << 20, 'z'), 1)},
       {},
       [](const std::string& text) {
         // A cut entry takes under 400 bytes, separator included.
         EXPECT_LE(text.size(), 3 * 512u);
         EXPECT_EQ(count_of(text, "(4194304 bytes)"), 3u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobRegistry registry;
    for (const auto& j : c.jobs) registry.child_started(j);
    const std::string text = registry.debug_string();
    if (c.check) {
      c.check(text);
    } else {
      EXPECT_EQ(text, c.expected);
    }
  }
}

// A thread keeps its last rendering: it must render again after every change, and never show
// one registry's rendering for another, a new one in the freed place of an old one included.
TEST(JobRegistryText, FollowsEveryChangeOfItsOwnRegistry) {
  JobRegistry registry;
  EXPECT_EQ(registry.debug_string(), "{}");
  registry.child_started(job("a", 1));
  EXPECT_EQ(registry.debug_string(), "{" + entry("\"a\"", 1) + "}");
  registry.child_ended(WrappedJob(job("a", 1)), 3);
  EXPECT_EQ(registry.debug_string(),
            "{WrappedJob(Job { runner_name: \"a\", job_id: 1 }): PaasResourceJobStatus { "
            "running: false, exit_code: 3 }}");
  EXPECT_EQ(registry.forget(job("a", 1)), ForgetOutcome::removed);
  EXPECT_EQ(registry.debug_string(), "{}");

  auto other = std::make_unique<JobRegistry>();
  other->child_started(job("b", 2));
  EXPECT_EQ(other->debug_string(), "{" + entry("\"b\"", 2) + "}");
  EXPECT_EQ(registry.debug_string(), "{}");
  other.reset();
  other = std::make_unique<JobRegistry>();
  EXPECT_EQ(other->debug_string(), "{}");
}

}  // namespace
}  // namespace nprh
