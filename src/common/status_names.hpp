#pragma once
// The upper-case names of the gRPC status codes ("OK", "NOT_FOUND", ...), as the metrics label
// calls and the operators' client prints errors.

#include <array>
#include <cstddef>
#include <string_view>

#include "common/status.hpp"

namespace nprh {

inline constexpr std::array<std::string_view, 17> kStatusCodeNames{
    "OK",
    "CANCELLED",
    "UNKNOWN",
    "INVALID_ARGUMENT",
    "DEADLINE_EXCEEDED",
    "NOT_FOUND",
    "ALREADY_EXISTS",
    "PERMISSION_DENIED",
    "RESOURCE_EXHAUSTED",
    "FAILED_PRECONDITION",
    "ABORTED",
    "OUT_OF_RANGE",
    "UNIMPLEMENTED",
    "INTERNAL",
    "UNAVAILABLE",
    "DATA_LOSS",
    "UNAUTHENTICATED",
};

// A code outside the standard's range reads as "UNKNOWN", as gRPC treats it.
[[nodiscard]] constexpr std::string_view status_code_name(int code) noexcept {
  if (code < 0 || code >= static_cast<int>(kStatusCodeNames.size())) return "UNKNOWN";
  return kStatusCodeNames[static_cast<std::size_t>(code)];
}

[[nodiscard]] constexpr std::string_view status_code_name(StatusCode code) noexcept {
  return status_code_name(static_cast<int>(code));
}

}  // namespace nprh
