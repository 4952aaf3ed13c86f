// Health request messages as a caller may send them: no crash; a decoded request names a
// valid UTF-8 service and is answered with a response or NOT_FOUND, a refused one with the
// decoder's INTERNAL text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8.hpp"
#include "grpc/health.hpp"
#include "grpc/proto_decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const auto service = nprh::decode_health_check_request(message);
  const auto answer = nprh::answer_health_check(message, size % 2 == 0);
  if (service) {
    if (!nprh::is_valid_utf8(service.value())) std::abort();
    if (!answer && answer.error().code != nprh::StatusCode::not_found) std::abort();
    if (answer && answer.value().size() != 2) std::abort();
  } else {
    if (answer || answer.error() != service.error()) std::abort();
    if (!answer.error().message.starts_with("failed to decode Protobuf message: ")) std::abort();
  }
  return 0;
}
