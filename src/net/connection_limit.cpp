/*
 * Picks the smallest of several bounds on open connections, with the arithmetic kept apart from
 * the system call that supplies the descriptor limit.
 */
#include "net/connection_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace nprh::net {

std::size_t connection_limit(std::uint64_t descriptor_limit, std::size_t connection_cost) noexcept {
  std::uint64_t limit = kMaxConnections;
  limit = std::min<std::uint64_t>(limit, descriptor_limit / 2);
  // A cost of zero leaves out the memory bound instead of dividing by zero.
  if (connection_cost > 0)
    limit = std::min<std::uint64_t>(limit, kConnectionMemory / connection_cost);
  return static_cast<std::size_t>(std::max<std::uint64_t>(limit, 1));
}

std::size_t current_connection_limit(std::size_t connection_cost) noexcept {
  rlimit descriptors{};
  // Without an answer, the usual default of 1,024.
  std::uint64_t soft = 1024;
  // An unlimited setting is a huge number, so the other bounds decide.
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0) soft = descriptors.rlim_cur;
  return connection_limit(soft, connection_cost);
}

}  // namespace nprh::net
