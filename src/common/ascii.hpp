#pragma once
// Case-insensitive comparison of protocol words (header values, media types, coding names),
// which are ASCII: only A-Z fold, every other byte compares as it is. Beast's iequals is not
// used for this: it reads a byte past both strings when only their last characters differ in
// case.

#include <cstddef>
#include <string_view>

namespace nprh {

[[nodiscard]] constexpr bool equals_ignoring_ascii_case(std::string_view a,
                                                        std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace nprh
