#pragma once
// A memory cgroup of the attack run's own, for the daemon under attack: created with a limit,
// joined by a process through a launcher command, read for its usage and OOM kills, and
// removed with the object. Works on the v1 memory controller and on a v2 hierarchy whose root
// delegates the memory controller; make() says why when neither is usable.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nprh::attack {

class MemoryCgroup {
 public:
  // A new cgroup named `name` with `limit_bytes`, or nullptr and `why_not` filled in.
  static std::unique_ptr<MemoryCgroup> make(const std::string& name, std::uint64_t limit_bytes,
                                            std::string& why_not);
  MemoryCgroup(const MemoryCgroup&) = delete;
  MemoryCgroup& operator=(const MemoryCgroup&) = delete;
  ~MemoryCgroup();  // removes the directory; its processes must have ended

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const char* version() const { return v2_ ? "v2" : "v1"; }
  // A shell command prefix that moves itself into the cgroup, then execs its arguments.
  [[nodiscard]] std::vector<std::string> launcher() const;
  // Bytes charged to the cgroup now (page cache included), or nullopt when unreadable.
  [[nodiscard]] std::optional<std::uint64_t> usage_bytes() const;
  // Processes the kernel's OOM killer ended in the cgroup so far.
  [[nodiscard]] std::uint64_t oom_kills() const;

 private:
  MemoryCgroup(std::string path, bool v2) : path_(std::move(path)), v2_(v2) {}
  // The directory at `path` with `limit` written to the version's limit file; removed again
  // when the limit cannot be written.
  static std::unique_ptr<MemoryCgroup> create(const std::string& path, bool v2,
                                              const std::string& limit, std::string& why_not);

  std::string path_;
  bool v2_;
};

}  // namespace nprh::attack
