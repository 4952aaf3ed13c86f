#pragma once
// Request paths. The path of a request target (origin form, or the path of an absolute-form
// target) without its query, and the two parameters of "/:runner_name/:id": percent-decoded,
// valid UTF-8, `id` an unsigned 64-bit decimal number with an optional leading "+".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.hpp"

namespace nprh::http1 {

// nullopt for a target that carries no path (the asterisk form, an authority).
[[nodiscard]] std::optional<std::string_view> target_path(std::string_view target) noexcept;

// The two still-encoded segments of a path that has exactly two, both non-empty.
struct JobPathSegments {
  std::string_view runner_name;
  std::string_view id;
};
[[nodiscard]] std::optional<JobPathSegments> split_job_path(std::string_view path) noexcept;

struct JobPath {
  std::string runner_name;
  std::uint64_t job_id = 0;
};

// Fails with INVALID_ARGUMENT, the message the whole answer text: "Invalid URL: ...".
[[nodiscard]] Result<JobPath> parse_job_path(JobPathSegments segments);

// Unsigned decimal, optional leading "+", at most 18446744073709551615.
[[nodiscard]] std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept;

}  // namespace nprh::http1
