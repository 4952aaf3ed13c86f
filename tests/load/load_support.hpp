#pragma once
// Helpers of the load tests: callers of the four operations over either front end and what
// /proc tells about the daemon (descriptors, memory, children). Raw connections for malformed
// input are support/loopback.hpp's.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "callers.hpp"

namespace nprh::test {

// Sanitizer builds run the daemon several times slower: loads shrink, limits widen.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

using clients::Caller;
using clients::FrontEnd;
using clients::Reply;
using clients::to_string;

// Names each test of a suite instantiated over the front ends by its front end.
struct FrontEndName {
  template <typename ParamInfo>
  std::string operator()(const ParamInfo& info) const {
    return to_string(info.param);
  }
};

// Callers with the load tests' time-out, longer under sanitizers.
[[nodiscard]] std::unique_ptr<Caller> load_caller(FrontEnd front_end, const std::string& address,
                                                  std::string_view token);

// True when `reply` is the daemon's correct answer to CanTakeJob on an empty registry, or to
// JobStatus of a job it does not hold.
[[nodiscard]] bool is_can_take_true(const Reply& reply);
[[nodiscard]] bool is_no_such_job(const Reply& reply);

// The absolute path of a program found on PATH, or nullopt.
[[nodiscard]] std::optional<std::filesystem::path> find_program(std::string_view name);

[[nodiscard]] std::size_t open_descriptors(pid_t pid);
// Of those, the sockets: a front end's listener, and one per connection.
[[nodiscard]] std::size_t open_sockets(pid_t pid);
[[nodiscard]] std::size_t resident_kib(pid_t pid);
// The soft limit on open descriptors that `pid` runs with.
[[nodiscard]] std::uint64_t soft_descriptor_limit(pid_t pid);
// Processes whose parent is `pid`, zombies included.
[[nodiscard]] std::vector<pid_t> children_of(pid_t pid);
// True when `pid` no longer runs (gone, or a zombie waiting for its reaper).
[[nodiscard]] bool has_ended(pid_t pid);

}  // namespace nprh::test
