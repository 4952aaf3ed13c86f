#pragma once
// UTF-8 validity, as every text input of the daemon (token, protobuf strings, URL parameters)
// must be checked.

#include <string_view>

namespace nprh {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace nprh
