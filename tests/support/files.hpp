#pragma once
// Files for the tests: a temporary directory that cleans up after itself, whole-file reads and
// the fake runner scripts that stand in for the real runner.

#include <filesystem>
#include <string>
#include <string_view>

namespace nprh::test {

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole content of the file at `path`, byte for byte; empty when it cannot be opened.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// Writes an executable /bin/sh script with `body` after the shebang line.
void write_script(const std::filesystem::path& path, std::string_view body);

}  // namespace nprh::test
