#include "log/sink.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace nprh::log::detail {
namespace {

// A runner shares the daemon's standard output; a pipe keeps a write of at most PIPE_BUF
// bytes in one piece. A sequenced-packet socket shows each write as one message.
TEST(LogSink, WritesWholeLinesOfAtMostPipeBufEach) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  // A sink's writer runs for the rest of the process: it is never destroyed.
  static auto* sink =
      new Sink(fds[0], [](std::uint64_t n) { return std::to_string(n) + " dropped\n"; });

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
  ::close(fds[1]);
}

}  // namespace
}  // namespace nprh::log::detail
