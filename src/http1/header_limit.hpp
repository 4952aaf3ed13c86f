#pragma once
// Request headers beyond this are answered with 431, on the front end and on the metrics
// listener alike: the body has a limit of its own per route, and the header must have one so
// that a peer cannot make the daemon buffer forever.

#include <cstdint>

namespace nprh::http1 {

inline constexpr std::uint32_t kRequestHeaderLimit = 64 * 1024;

}  // namespace nprh::http1
