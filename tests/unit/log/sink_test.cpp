#include "log/sink.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace nprh::log::detail {
namespace {

// A runner shares the daemon's standard output; a pipe keeps a write of at most PIPE_BUF
// bytes in one piece. A sequenced-packet socket shows each write as one message.
TEST(LogSink, WritesWholeLinesOfAtMostPipeBufEach) {
  // A sink's writer runs for the rest of the process: it is never destroyed, and neither is
  // the socket it writes to, so that a repeated run reads from the same one.
  static int fds[2] = {-1, -1};
  static Sink* sink = [] {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
      return static_cast<Sink*>(nullptr);
    return new Sink(fds[0], [](std::uint64_t n) { return std::to_string(n) + " dropped\n"; });
  }();
  ASSERT_NE(sink, nullptr);

  std::string lines;
  for (int i = 0; i < 300; ++i)
    lines += std::string(40 + i % 13, static_cast<char>('a' + i % 26)) + "\n";
  const std::string long_line = std::string(PIPE_BUF + 500, 'L') + "\n";
  lines += long_line;
  lines += "tail\n";
  sink->append(lines);
  sink->flush();

  std::string received;
  char message[4 * PIPE_BUF];
  for (;;) {
    const ssize_t n = ::recv(fds[1], message, sizeof message, MSG_DONTWAIT);
    if (n <= 0) break;
    const std::string_view chunk(message, static_cast<std::size_t>(n));
    EXPECT_EQ(chunk.back(), '\n');
    if (chunk != long_line) {
      EXPECT_LE(chunk.size(), static_cast<std::size_t>(PIPE_BUF));
    }
    received += chunk;
  }
  EXPECT_EQ(received, lines);
}

// Reads what the pipe holds until `text` ends with `suffix`, for at most 30 s.
bool read_until(int fd, std::string& text, std::string_view suffix) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buffer[1 << 16];
  while (!std::string_view(text).ends_with(suffix)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Nobody reads the output: appends drop instead of waiting, a flush gives up, and once the
// output is read again one notice stands where the lines are missing.
TEST(LogSink, DropsWhileTheOutputIsNotReadThenSaysHowManyOnce) {
  static int fds[2] = {-1, -1};
  static Sink* sink = [] {
    if (::pipe2(fds, O_CLOEXEC) != 0) return static_cast<Sink*>(nullptr);
    return new Sink(fds[1],
                    [](std::uint64_t n) { return "<" + std::to_string(n) + " dropped>\n"; });
  }();
  ASSERT_NE(sink, nullptr);

  // Fill the pipe and the pending buffer: the first refused append is the first drop.
  const std::string line = std::string(1000, 'x') + "\n";
  std::string accepted;
  const std::size_t most_appends = Sink::kMaxPending / line.size() + (16u << 20) / line.size();
  std::size_t appends = 0;
  for (; appends < most_appends; ++appends) {
    const std::string numbered = std::to_string(appends) + line;
    if (!sink->append(numbered)) break;
    accepted += numbered;
  }
  ASSERT_LT(appends, most_appends) << "the sink never dropped";
  ASSERT_GE(accepted.size(), Sink::kMaxPending);

  // Once one line is dropped, every line is until the output takes lines again, even one that
  // would fit: the notice marks one gap only. Lines of one append all count.
  EXPECT_FALSE(sink->append("short\n"));
  EXPECT_FALSE(sink->append("two\nlines\n"));
  const std::string expected_notice = "<4 dropped>\n";

  EXPECT_FALSE(sink->flush_for(std::chrono::milliseconds(50)));
  // An exit flushes twice; the second must not wait again for an output that took nothing.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(sink->flush_for(std::chrono::minutes(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::minutes(5));

  std::string received;
  ASSERT_TRUE(read_until(fds[0], received, expected_notice))
      << received.size() << " bytes read, ending "
      << received.substr(received.size() - std::min<std::size_t>(received.size(), 100));
  EXPECT_EQ(received, accepted + expected_notice);

  // The output takes lines again: they follow the notice, and a flush waits for them.
  ASSERT_TRUE(sink->append("after\n"));
  sink->flush();
  EXPECT_TRUE(sink->flush_for(std::chrono::minutes(1)));
  ASSERT_TRUE(read_until(fds[0], received, "after\n"));
  EXPECT_EQ(received, accepted + expected_notice + "after\n");
}

// Without a flush, every line still goes out: the first wakes a sleeping writer, the next ones
// arrive while it lingers or writes, and nobody wakes it for them.
TEST(LogSink, WritesEveryLineWithoutAFlush) {
  static int fds[2] = {-1, -1};
  static Sink* sink = [] {
    if (::pipe2(fds, O_CLOEXEC) != 0) return static_cast<Sink*>(nullptr);
    return new Sink(fds[1], [](std::uint64_t n) { return std::to_string(n) + " dropped\n"; });
  }();
  ASSERT_NE(sink, nullptr);

  std::string received;
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(sink->append(line));
    expected += line;
    // Every other line is appended before the previous one was seen written.
    if (i % 2 == 1) {
      ASSERT_TRUE(read_until(fds[0], received, line)) << received;
    }
  }
  EXPECT_EQ(received, expected);
}

}  // namespace
}  // namespace nprh::log::detail
