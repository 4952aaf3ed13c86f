// Argument vectors: the input split at NUL bytes, after a fixed program path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> argv{"/usr/bin/nimbrel-paas-runner-helper"};
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && argv.size() < 64) {
    const auto nul = rest.find('\0');
    argv.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
  }
  (void)nprh::parse_arguments(argv);
  return 0;
}
