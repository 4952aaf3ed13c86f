#pragma once
// Diagnostic renderings shared by the log fields: strings and paths double-quoted with the
// usual escapes.

#include <string>
#include <string_view>

namespace nprh {

// `bytes` in double quotes: \" \\ \n \r \t \0 escaped, other control characters as \u{X},
// printable UTF-8 unchanged and bytes that are not UTF-8 as \xNN.
[[nodiscard]] std::string debug_quoted(std::string_view bytes);

}  // namespace nprh
