// Authorization and content-type header values: a token is always the value after "Bearer ",
// made only of printable ASCII, spaces and tabs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http1/auth.hpp"
#include "http1/content_type.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  (void)nprh::http1::is_json_media_type(value);
  const auto token = nprh::http1::parse_bearer_token(value);
  if (token) {
    const std::string_view text = token.value();
    if (text.data() != value.data() + 7 || text.size() + 7 != value.size()) std::abort();
    for (const char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) std::abort();
    }
  }
  return 0;
}
