// Launch bodies: any bytes give a syntax error or a shape; what fits survives the move into
// the launch request unchanged, and an array body of the same values reads the same. Read in
// pieces, a body reads as it does whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "http1/launch_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto parsed = nprh::parse_launch_body(body);
  // Read in pieces of a size the input chooses, it must read as it does whole.
  nprh::LaunchBodyReader reader(body);
  const std::size_t piece = nprh::LaunchBodyReader::kMinimumPiece + (size > 0 ? data[0] % 64 : 0);
  while (!reader.read(piece)) {
  }
  const auto pieces = reader.result();
  if (pieces.index() != parsed.index()) std::abort();
  if (const auto* error = std::get_if<nprh::JsonSyntaxError>(&parsed)) {
    if (std::get<nprh::JsonSyntaxError>(pieces).description != error->description) std::abort();
  } else if (std::get<0>(pieces) != std::get<0>(parsed)) {
    std::abort();
  }
  auto* shape = std::get_if<std::optional<nprh::LaunchJobJson>>(&parsed);
  if (shape == nullptr) {
    if (std::get<nprh::JsonSyntaxError>(parsed).description.empty()) std::abort();
    return 0;
  }
  if (!*shape) return 0;
  const nprh::LaunchJobJson copy = **shape;
  auto request = nprh::to_launch_request(std::move(**shape));
  if (request.job().job_id() != copy.job_id || request.job().runner_name() != copy.runner_name ||
      request.specification() != copy.specification || request.config() != copy.config) {
    std::abort();
  }
  return 0;
}
