#pragma once
// The attacks' reports of what happened how often: counts by a key (an answer's status, a
// connection's ending, a client error) as one line of text.

#include <cstddef>
#include <map>
#include <sstream>
#include <string>

namespace nprh::attack {

// "{key: count, ...}", in the keys' order.
template <typename Key>
[[nodiscard]] std::string counts_text(const std::map<Key, std::size_t>& counts) {
  std::ostringstream out;
  out << "{";
  const char* separator = "";
  for (const auto& [key, count] : counts) {
    out << separator << key << ": " << count;
    separator = ", ";
  }
  out << "}";
  return out.str();
}

}  // namespace nprh::attack
