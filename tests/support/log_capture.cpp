/*
 * Points the process-wide log at an unlinked temporary file and hands back what has been added to
 * it since the last take().
 */
#include "support/log_capture.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "log/log.hpp"

namespace nprh::test {

LogCapture& LogCapture::instance() {
  static LogCapture captured;
  return captured;
}

LogCapture::LogCapture() {
  char name[] = "/tmp/nprh-log-test-XXXXXX";
  fd_ = ::mkstemp(name);
  ::unlink(name);
  const auto installed = log::detail::install(fd_, false);
  EXPECT_TRUE(installed.ok()) << installed.error().message;
}

std::string LogCapture::take() {
  log::flush();
  std::string text;
  char buffer[65536];
  for (;;) {
    // Reading at offset_ with pread() leaves the descriptor's own file position alone, so reading
    // never moves where writes through it land.
    const ssize_t n = ::pread(fd_, buffer, sizeof buffer, static_cast<off_t>(offset_));
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    offset_ += static_cast<std::size_t>(n);
  }
  return text;
}

}  // namespace nprh::test
