// Transfer-Encoding field values: the first byte chooses the HTTP version, the rest is split
// at line feeds into the values of several fields. Whatever they hold, a request is taken as
// chunked only when its list is "chunked" alone, and HTTP/1.0 never is.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "http1/transfer_coding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned version = data[0] % 2 == 0 ? 10 : 11;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> values;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    values.push_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  const auto verdict = nprh::http1::judge_transfer_codings(version, values);
  using nprh::http1::TransferCodings;
  if ((verdict == TransferCodings::absent) != values.empty()) std::abort();
  if (version == 10 && !values.empty() && verdict != TransferCodings::bad_request) std::abort();
  if (verdict == TransferCodings::chunked) {
    // Only commas and whitespace besides the one name.
    std::size_t letters = 0;
    for (const auto value : values) {
      for (const char c : value) {
        if (c != ',' && c != ' ' && c != '\t') ++letters;
      }
    }
    if (letters != 7) std::abort();
  }
  return 0;
}
