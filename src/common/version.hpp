#pragma once
// The one version text: the command's version, the start line and the REST root text. The
// build sets it (NPRH_VERSION in the top-level CMakeLists.txt), which derives the packages'
// version and the manual pages' headers from the same text.

#include <string_view>

#ifndef NPRH_VERSION
#error "NPRH_VERSION is set by the build"
#endif

namespace nprh {

inline constexpr std::string_view kVersion = NPRH_VERSION;
inline constexpr std::string_view kCommandName = "Nimbrel PAAS Runner helper";

}  // namespace nprh
