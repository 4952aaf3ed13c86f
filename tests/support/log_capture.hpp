#pragma once
// The daemon's process-wide log subscriber, installed once per test binary onto a temporary
// file, so that tests can read back the lines their code logged.

#include <cstddef>
#include <string>

namespace nprh::test {

class LogCapture {
 public:
  static LogCapture& instance();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged since the previous call.
  std::string take();

 private:
  LogCapture();
  int fd_ = -1;  // kept for the life of the test binary, like standard output
  std::size_t offset_ = 0;
};

}  // namespace nprh::test
