#include "load/attack/memory_cgroup.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/wait.hpp"

namespace nprh::attack {

namespace {

constexpr const char* kV1Root = "/sys/fs/cgroup/memory";
constexpr const char* kV2Root = "/sys/fs/cgroup";

bool write_file(const std::string& path, const std::string& text, std::string& error) {
  std::ofstream file(path);
  file << text;
  file.flush();
  if (file) return true;
  error = "cannot write " + path + ": " + std::strerror(errno);
  return false;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The value of `key` in a file of "key value" lines (memory.events, memory.oom_control).
std::uint64_t keyed_value(const std::string& path, const std::string& key) {
  std::ifstream file(path);
  std::string name;
  std::uint64_t value = 0;
  while (file >> name >> value)
    if (name == key) return value;
  return 0;
}

bool has_word(const std::string& text, const std::string& word) {
  std::istringstream words(text);
  std::string each;
  while (words >> each)
    if (each == word) return true;
  return false;
}

}  // namespace

std::unique_ptr<MemoryCgroup> MemoryCgroup::make(const std::string& name, std::uint64_t limit_bytes,
                                                 std::string& why_not) {
  std::error_code error;
  const std::string limit = std::to_string(limit_bytes);
  if (std::filesystem::exists(std::string(kV1Root) + "/memory.limit_in_bytes", error)) {
    // Without swap the memory limit alone bounds the group; memsw may be absent.
    return create(std::string(kV1Root) + "/" + name, false, limit, why_not);
  }
  const auto controllers = read_file(std::string(kV2Root) + "/cgroup.controllers");
  const auto delegated = read_file(std::string(kV2Root) + "/cgroup.subtree_control");
  if (!controllers || !has_word(*controllers, "memory")) {
    why_not = "neither the v1 memory controller nor a v2 hierarchy with it is mounted";
    return nullptr;
  }
  if (!delegated || !has_word(*delegated, "memory")) {
    if (!write_file(std::string(kV2Root) + "/cgroup.subtree_control", "+memory", why_not))
      return nullptr;
  }
  auto made = create(std::string(kV2Root) + "/" + name, true, limit, why_not);
  if (!made) return nullptr;
  write_file(made->path_ + "/memory.swap.max", "0", why_not);  // absent without swap accounting
  why_not.clear();
  return made;
}

std::unique_ptr<MemoryCgroup> MemoryCgroup::create(const std::string& path, bool v2,
                                                   const std::string& limit, std::string& why_not) {
  std::error_code error;
  if (!std::filesystem::create_directory(path, error)) {
    why_not = "cannot create " + path + ": " + error.message();
    return nullptr;
  }
  std::unique_ptr<MemoryCgroup> made(new MemoryCgroup(path, v2));
  if (!write_file(path + (v2 ? "/memory.max" : "/memory.limit_in_bytes"), limit, why_not))
    return nullptr;
  return made;
}

MemoryCgroup::~MemoryCgroup() {
  // The last process's exit reaches the cgroup a moment after its reaping.
  (void)test::wait_until([&] { return ::rmdir(path_.c_str()) == 0 || errno != EBUSY; },
                         std::chrono::seconds(5));
}

std::vector<std::string> MemoryCgroup::launcher() const {
  return {"/bin/sh", "-c", "echo $$ > '" + path_ + "/cgroup.procs' && exec \"$@\"", "sh"};
}

std::optional<std::uint64_t> MemoryCgroup::usage_bytes() const {
  const auto text = read_file(path_ + (v2_ ? "/memory.current" : "/memory.usage_in_bytes"));
  if (!text) return std::nullopt;
  try {
    return std::stoull(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::uint64_t MemoryCgroup::oom_kills() const {
  return v2_ ? keyed_value(path_ + "/memory.events", "oom_kill")
             : keyed_value(path_ + "/memory.oom_control", "oom_kill");
}

}  // namespace nprh::attack
