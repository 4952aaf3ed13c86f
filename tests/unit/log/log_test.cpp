/*
 * Checks the text of log lines first by calling the formatting functions with fixed times, then by
 * logging through events, spans and batches and reading back the output. The second group shares
 * one capture for the whole process, so each of its tests first throws away what earlier ones left
 * there. A test then logs, lets its spans close and its threads end, and takes the text, which is
 * split into lines and compared. Spans write a line of their own when they are destroyed, so
 * scopes and declaration order decide which lines appear and in what order.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

namespace nprh::log {
namespace {

using namespace std::chrono_literals;

// 2025-03-01T12:00:00.123456Z
const auto kWhen = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 12h + 123456us;

// The level is padded to five characters, which is why two spaces stand before INFO and WARN but
// one before ERROR. A span chain brings its own closing colon and is followed by a space; an empty
// chain adds neither. Field values are written without quotes, so "x y" keeps its bare space, and
// an empty message still leaves the space after the target.
TEST(LogFormat, LinesWithoutColours) {
  using detail::format_line;
  const std::pair<std::string, std::string_view> cases[] = {
      {format_line(kWhen, Level::info, "", kTargetMain, "hello", {}, false),
       "2025-03-01T12:00:00.123456Z  INFO nimbrel_paas_runner_helper: hello\n"},
      {format_line(kWhen, Level::warn, "", kTargetMain, "hello", {{"a", "1"}, {"b", "x y"}}, false),
       "2025-03-01T12:00:00.123456Z  WARN nimbrel_paas_runner_helper: hello a=1 b=x y\n"},
      {format_line(kWhen, Level::error, "outer{id=7 n=\"r\"}:inner:", kTargetService, "hello",
                   {{"k", "v"}}, false),
       "2025-03-01T12:00:00.123456Z ERROR outer{id=7 n=\"r\"}:inner: "
       "nimbrel_paas_runner_helper::service: hello k=v\n"},
      {format_line(kWhen, Level::trace, "s:", kTargetMain, "hello", {}, false),
       "2025-03-01T12:00:00.123456Z TRACE s: nimbrel_paas_runner_helper: hello\n"},
      {format_line(kWhen, Level::debug, "", kTargetMain, "", {}, false),
       "2025-03-01T12:00:00.123456Z DEBUG nimbrel_paas_runner_helper: \n"},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(line, expected);
}

TEST(LogFormat, TimeIsUtcWithMicroseconds) {
  // One microsecond before the year 2000, so that adding 1us changes every part of the time from
  // the year down. A part kept from the line before would show at once.
  const auto midnight =
      std::chrono::sys_days{std::chrono::year{1999} / 12 / 31} + 23h + 59min + 59s + 999999us;
  EXPECT_EQ(detail::format_line(midnight, Level::info, "", "t", "m", {}, false),
            "1999-12-31T23:59:59.999999Z  INFO t: m\n");
  // The next microsecond is the next day, whatever a thread formatted before.
  EXPECT_EQ(detail::format_line(midnight + 1us, Level::info, "", "t", "m", {}, false),
            "2000-01-01T00:00:00.000000Z  INFO t: m\n");
  // Sub-microsecond parts are cut, not rounded up into the next second.
  EXPECT_EQ(detail::format_line(midnight + 999ns, Level::info, "", "t", "m", {}, false),
            "1999-12-31T23:59:59.999999Z  INFO t: m\n");
}

// The padding lies inside the coloured part, as in "\x1b[32m INFO", so the colour codes do not
// shift the columns.
TEST(LogFormat, ColoursMarkTheLevel) {
  struct Case {
    Level level;
    std::string_view coloured_level;
  };
  const Case cases[] = {
      {Level::trace, "\x1b[35mTRACE\x1b[0m"}, {Level::debug, "\x1b[34mDEBUG\x1b[0m"},
      {Level::info, "\x1b[32m INFO\x1b[0m"},  {Level::warn, "\x1b[33m WARN\x1b[0m"},
      {Level::error, "\x1b[31mERROR\x1b[0m"},
  };
  for (const auto& c : cases) {
    const auto line = detail::format_line(kWhen, c.level, "", kTargetMain, "m", {}, true);
    // Only the level is searched for, since other parts of the line may carry escapes of their
    // own.
    EXPECT_NE(line.find(c.coloured_level), std::string::npos) << line;
  }
  std::string chain;
  // With colours on, the span name is bold while its fields and the colon stay plain. The chain is
  // stored with these escapes and goes into the line below as it is.
  detail::append_span(chain, "launch_job", {{"id", "1"}}, true);
  EXPECT_EQ(chain, "\x1b[1mlaunch_job\x1b[0m{id=1}:");
  // Stripped of escapes, a coloured line is the plain line.
  const auto coloured =
      detail::format_line(kWhen, Level::info, chain, kTargetMain, "m", {{"k", "v"}}, true);
  EXPECT_EQ(std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), ""),
            "2025-03-01T12:00:00.123456Z  INFO launch_job{id=1}: nimbrel_paas_runner_helper: m "
            "k=v\n");
}

// Each call adds a name, its fields in braces if it has any, and a colon to what is already there.
// A child's chain is thus its parent's text with one more link.
TEST(LogFormat, SpanChainLinks) {
  std::string chain;
  detail::append_span(chain, "outer", {}, false);
  detail::append_span(chain, "inner", {{"a", "1"}, {"b", "2"}}, false);
  EXPECT_EQ(chain, "outer:inner{a=1 b=2}:");
}

// A field value can be text or a function that appends the text to a string. Both forms must give
// the same bytes, in spans and in events, also when the function writes nothing: the field then
// shows as "b=" and is not left out.
TEST(LogFormat, WrittenValuesShowAsTextValuesDo) {
  // 300 bytes is more than a std::string usually holds without allocating, so the long value also
  // covers growth of the output.
  const auto write_long = [](std::string& out) { out += std::string(300, 'w'); };
  const auto write_nothing = [](std::string&) {};
  std::string written, text;
  detail::append_span(written, "s", {{"a", write_long}, {"b", write_nothing}, {"c", "3"}}, false);
  detail::append_span(text, "s", {{"a", std::string(300, 'w')}, {"b", ""}, {"c", "3"}}, false);
  EXPECT_EQ(written, text);
  EXPECT_EQ(detail::format_line(kWhen, Level::info, written, kTargetMain, "m",
                                {{"k", write_long}, {"e", write_nothing}}, false),
            detail::format_line(kWhen, Level::info, text, kTargetMain, "m",
                                {{"k", std::string(300, 'w')}, {"e", ""}}, false));
}

// The unit is chosen after rounding to three digits: 999'499ns is 999.499µs and shows as 999µs,
// while 999'500ns would round to 1000µs and so becomes 1.00ms. Seconds are the largest unit, so
// 4000s keeps four digits. A negative duration shows as zero.
TEST(LogFormat, DurationsHaveThreeSignificantDigits) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view text;
  };
  const Case cases[] = {
      {0ns, "0.00ns"},
      {7ns, "7.00ns"},
      {789ns, "789ns"},
      {999ns, "999ns"},
      {1000ns, "1.00µs"},
      {1234ns, "1.23µs"},
      {45'600ns, "45.6µs"},
      {999'499ns, "999µs"},
      {999'500ns, "1.00ms"},  // rounds up into the next unit
      {1'230'000ns, "1.23ms"},
      {1'235'001ns, "1.24ms"},
      {2'000'000'000ns, "2.00s"},
      {123'456'000'000ns, "123s"},
      {4'000'000'000'000ns, "4000s"},
      {-5ns, "0.00ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::format_duration(c.d), c.text) << c.d.count();
}

using Captured = test::LogCapture;

// The line break that ends the text adds no empty line at the end, so the size of the result is
// the number of lines logged.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Matches the start of a complete line, with the level padded as it is printed. A line that begins
// in the middle of another one fails it.
const std::regex kLine(
    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) )");

TEST(Logging, OnlyInfoAndAboveReachTheOutput) {
  auto& out = Captured::instance();
  (void)out.take();
  EXPECT_FALSE(enabled(Level::debug));
  EXPECT_TRUE(enabled(Level::info));
  event(Level::trace, kTargetMain, "trace");
  event(Level::debug, kTargetMain, "debug");
  event(Level::info, kTargetMain, "info", {{"k", "v"}});
  event(Level::warn, kTargetService, "warn");
  event(Level::error, kTargetProcess, "error");
  {
    // A span below the threshold silences what is logged through it, even at info, and writes no
    // close line. Hence three lines in all and not four or five.
    Span quiet(Level::debug, kTargetService, "quiet");
    quiet.event(Level::info, "inside a disabled span");
  }
  const auto lines = lines_of(out.take());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(" INFO nimbrel_paas_runner_helper: info k=v"), std::string::npos);
  EXPECT_NE(lines[1].find(" WARN nimbrel_paas_runner_helper::service: warn"), std::string::npos);
  EXPECT_NE(lines[2].find("ERROR nimbrel_paas_runner_helper::process: error"), std::string::npos);
  // The capture's logger is already in place, so a second install must be refused with an error
  // and not replace it.
  const auto again = detail::install(STDOUT_FILENO, false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "a process-wide subscriber is already installed");
}

// Four lines are expected in this order: the event of each span, then the close of the inner span
// at the end of its block, then the close of the outer one. The parent is passed by pointer, so it
// has to outlive the child.
TEST(Logging, SpansNestAndCloseWithTheirTimes) {
  auto& out = Captured::instance();
  (void)out.take();
  {
    Span outer(Level::info, kTargetService, "launch_job", {{"job", "r-1"}});
    outer.event(Level::info, "Processing");
    {
      Span inner(Level::info, kTargetProcess, "spawn", {}, &outer);
      inner.event(Level::warn, "slow", {{"ms", "3"}});
    }
    // Declared after outer and so destroyed before it: the idle time has ended by the time outer
    // writes its close line.
    auto idle = outer.idle();
    std::this_thread::sleep_for(20ms);  // a suspension of known minimum length
  }
  const auto lines = lines_of(out.take());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(" INFO launch_job{job=r-1}: nimbrel_paas_runner_helper::service: "
                          "Processing"),
            std::string::npos);
  EXPECT_NE(lines[1].find(" WARN launch_job{job=r-1}:spawn: nimbrel_paas_runner_helper::process: "
                          "slow ms=3"),
            std::string::npos);
  // A close event carries the span's own level and lies inside the span.
  const std::regex inner_close(
      R"( INFO launch_job\{job=r-1\}:spawn: nimbrel_paas_runner_helper::process: close )"
      R"(time\.busy=[0-9.]+(ns|µs|ms|s) time\.idle=[0-9.]+(ns|µs|ms|s)$)");
  EXPECT_TRUE(std::regex_search(lines[2], inner_close)) << lines[2];
  std::smatch idle;
  // Only ms and s are accepted as the unit of the idle time, so a value in ns or µs fails here
  // already.
  ASSERT_TRUE(std::regex_search(
      lines[3], idle,
      std::regex(R"(launch_job\{job=r-1\}: nimbrel_paas_runner_helper::service: close )"
                 R"(time\.busy=\S+ time\.idle=([0-9.]+)(ms|s)$)")))
      << lines[3];
  // A value in seconds is far above the 20ms slept, so only one in milliseconds needs comparing.
  if (idle[2] == "ms") {
    EXPECT_GE(std::stod(idle[1]), 20.0) << lines[3];
  }
}

TEST(Logging, ChainsShowEveryLevelOfNesting) {
  auto& out = Captured::instance();
  (void)out.take();
  {
    // The first field is given as a function, which must show in the chain of every descendant
    // just as a text value would.
    Span outer(Level::info, kTargetService, "outer",
               {{"self", [](std::string& text) { text += "S { x: 1 }"; }}, {"n", "1"}});
    Span middle(Level::info, kTargetService, "middle", {}, &outer);
    {
      Span inner(Level::info, kTargetService, "inner", {{"k", "v"}}, &middle);
      inner.event(Level::info, "deepest");
    }
    middle.event(Level::info, "between");
    // A debug span is not shown, and it also cuts the chain: under_quiet starts a new one without
    // "outer", although quiet has outer as its parent. Its own info events still appear, unlike
    // events logged through quiet itself.
    Span quiet(Level::debug, kTargetService, "quiet", {}, &outer);
    Span under_quiet(Level::info, kTargetService, "under_quiet", {}, &quiet);
    under_quiet.event(Level::info, "below a span that is not shown");
  }
  auto lines = lines_of(out.take());
  for (auto& line : lines) {
    // The time stamp and one space go, which leaves the padding space in front of INFO. The
    // measured times become T, with $1 keeping busy and idle apart, so whole lines can be
    // compared.
    line = std::regex_replace(line, std::regex(R"(^\S+ )"), "");
    line = std::regex_replace(line, std::regex(R"(time\.(busy|idle)=\S+)"), "time.$1=T");
  }
  // The inner span closes before "between" because its block ends there. The others close in
  // reverse order of declaration: under_quiet, then quiet without a line, then middle, then outer.
  const std::vector<std::string> expected = {
      " INFO outer{self=S { x: 1 } n=1}:middle:inner{k=v}: nimbrel_paas_runner_helper::service: "
      "deepest",
      " INFO outer{self=S { x: 1 } n=1}:middle:inner{k=v}: nimbrel_paas_runner_helper::service: "
      "close time.busy=T time.idle=T",
      " INFO outer{self=S { x: 1 } n=1}:middle: nimbrel_paas_runner_helper::service: between",
      " INFO under_quiet: nimbrel_paas_runner_helper::service: below a span that is not shown",
      " INFO under_quiet: nimbrel_paas_runner_helper::service: close time.busy=T time.idle=T",
      " INFO outer{self=S { x: 1 } n=1}:middle: nimbrel_paas_runner_helper::service: close "
      "time.busy=T time.idle=T",
      " INFO outer{self=S { x: 1 } n=1}: nimbrel_paas_runner_helper::service: close time.busy=T "
      "time.idle=T",
  };
  EXPECT_EQ(lines, expected);
}

TEST(Logging, ABatchHoldsBackOnlyItsOwnThreadsLinesUntilItEnds) {
  auto& out = Captured::instance();
  (void)out.take();
  // Keeps only the last word of each line. For an event without fields that is the message, for a
  // close line it is the idle time.
  const auto messages = [](const std::string& text) {
    std::vector<std::string> found;
    for (const auto& line : lines_of(text)) found.push_back(line.substr(line.rfind(' ') + 1));
    return found;
  };
  {
    const LineBatch batch;
    event(Level::info, kTargetMain, "first");
    {
      // The end of a nested batch releases nothing; its lines wait for the outermost one, as the
      // empty output after this block shows.
      const LineBatch nested;
      Span span(Level::info, kTargetService, "query");
      span.event(Level::info, "second");
    }
    EXPECT_EQ(out.take(), "");
    // The temporary thread is joined before the output is taken. It has no batch of its own, so
    // its line passes at once, ahead of "first" and "second", which were logged earlier.
    std::jthread([] { event(Level::info, kTargetMain, "elsewhere"); }).join();
    EXPECT_EQ(messages(out.take()), std::vector<std::string>{"elsewhere"});
    event(Level::info, kTargetMain, "third");
  }
  // Held lines come out in the order they were logged, including the span's close line. Its idle
  // time is exactly zero because no idle() guard was taken.
  EXPECT_EQ(messages(out.take()),
            (std::vector<std::string>{"first", "second", "time.idle=0.00ns", "third"}));
  event(Level::info, kTargetMain, "after");
  EXPECT_EQ(messages(out.take()), std::vector<std::string>{"after"});
}

TEST(Logging, ConcurrentLinesNeverInterleave) {
  auto& out = Captured::instance();
  (void)out.take();
  constexpr int kThreads = 8;
  constexpr int kEvents = 2000;
  {
    // Leaving this block joins the threads, so all 16000 lines are written before the output is
    // taken.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Each thread fills its lines with a letter of its own, from a to h, so bytes from another
        // thread's line break the run of 200.
        const std::string padding(200, static_cast<char>('a' + t));
        for (int i = 0; i < kEvents; ++i) {
          event(Level::info, kTargetMain, "event",
                {{"thread", std::to_string(t)}, {"i", std::to_string(i)}, {"pad", padding}});
        }
      });
    }
  }
  const auto lines = lines_of(out.take());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEvents));
  std::vector<int> next(kThreads, 0);
  // One captured letter and 199 repeats make up the 200 of the padding. The single digit and the
  // range a-h allow for eight threads, so a larger kThreads needs a wider pattern.
  const std::regex whole(R"(: event thread=(\d) i=(\d+) pad=([a-h])\3{199}$)");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, kLine) && std::regex_search(line, m, whole)) << line;
    const int t = std::stoi(m[1]);
    // Each thread's lines come out in the order it logged them.
    EXPECT_EQ(std::stoi(m[2]), next[static_cast<std::size_t>(t)]++);
  }
}

TEST(Logging, SpansFollowCoroutinesAcrossThreads) {
  auto& out = Captured::instance();
  (void)out.take();
  constexpr int kTasks = 16;
  constexpr int kHops = 20;
  boost::asio::io_context context;
  for (int task = 0; task < kTasks; ++task) {
    // The lambda is handed over uncalled, so co_spawn keeps it, and with it the captured task
    // number, until the coroutine is done. Nothing runs before the workers start below.
    boost::asio::co_spawn(
        context,
        [task, &context]() -> boost::asio::awaitable<void> {
          Span span(Level::info, kTargetService, "job_status", {{"task", std::to_string(task)}});
          for (int hop = 0; hop < kHops; ++hop) {
            {
              // Lives across the suspension and ends after the resumption, perhaps on another
              // thread. The span's time keeping and chain must therefore not depend on the thread
              // that created it.
              auto idle = span.idle();
              // Resumes on whichever worker runs the posted continuation.
              co_await boost::asio::post(context, boost::asio::use_awaitable);
            }
            span.event(Level::info, "hop", {{"n", std::to_string(hop)}});
          }
        },
        boost::asio::detached);
  }
  {
    std::vector<std::jthread> workers;
    // run() returns once no coroutine has work left, and the end of the block joins the four
    // workers.
    for (int i = 0; i < 4; ++i) workers.emplace_back([&context] { context.run(); });
  }
  const auto lines = lines_of(out.take());
  // 16 tasks with 20 hops and one close line each make 336 lines.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kTasks * (kHops + 1)));
  std::vector<int> hops(kTasks, 0), closes(kTasks, 0);
  const std::regex hop(
      R"( job_status\{task=(\d+)\}: nimbrel_paas_runner_helper::service: hop n=(\d+)$)");
  const std::regex close(
      R"( job_status\{task=(\d+)\}: nimbrel_paas_runner_helper::service: close time\.busy=\S+ )"
      R"(time\.idle=\S+$)");
  for (const auto& line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, hop)) {
      const auto task = static_cast<std::size_t>(std::stoi(m[1]));
      // Tasks may mix in the output, but the hops of one task must come in order from 0, whichever
      // workers ran them.
      EXPECT_EQ(std::stoi(m[2]), hops[task]++) << line;
    } else if (std::regex_search(line, m, close)) {
      const auto task = static_cast<std::size_t>(std::stoi(m[1]));
      // The close line must follow all 20 events of its task, so the count has to be complete when
      // it is met.
      EXPECT_EQ(hops[task], kHops) << "closed before its last event: " << line;
      ++closes[task];
    } else {
      ADD_FAILURE() << line;
    }
  }
  for (int task = 0; task < kTasks; ++task) EXPECT_EQ(closes[static_cast<std::size_t>(task)], 1);
}

}  // namespace
}  // namespace nprh::log
