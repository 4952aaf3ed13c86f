#pragma once
// The one version text: the command's version, the start line and the REST root text.

#include <string_view>

namespace nprh {

inline constexpr std::string_view kVersion = "1.0.0rc5.dev0";
inline constexpr std::string_view kCommandName = "Nimbrel PAAS Runner helper";

}  // namespace nprh
