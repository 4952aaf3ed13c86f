// The client's command line: NUL-separated arguments.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "ctl_args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (std::size_t start = 0; start <= input.size();) {
    const auto end = std::min(input.find('\0', start), input.size());
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  const auto outcome = nprh::ctl::parse_ctl_args(args);
  if (const auto* parsed = std::get_if<nprh::ctl::CtlArgs>(&outcome)) {
    // What reaches the wire: a UTF-8 runner name and a usable address.
    if (!nprh::is_valid_utf8(parsed->runner_name)) std::abort();
    if (parsed->address.port == 0 || parsed->address.host.empty()) std::abort();
  }
  return 0;
}
