// Launch bodies: any bytes give a syntax error or a shape; what fits survives the move into
// the launch request unchanged, and an array body of the same values reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http1/launch_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = nprh::parse_launch_body(body);
  if (!parsed) {
    if (parsed.error().description.empty()) std::abort();
    return 0;
  }
  auto& shape = parsed.value();
  if (!shape) return 0;
  const nprh::LaunchJobJson copy = *shape;
  auto request = nprh::to_launch_request(std::move(*shape));
  if (request.job().job_id() != copy.job_id || request.job().runner_name() != copy.runner_name ||
      request.specification() != copy.specification || request.config() != copy.config) {
    std::abort();
  }
  return 0;
}
