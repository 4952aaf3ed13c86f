// The three request decoders on arbitrary bytes. Whatever decodes must hold valid UTF-8 and
// survive a round trip through the runtime's encoder; every failure must carry the prefix.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8.hpp"
#include "grpc/proto_decode.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Lets a success through and holds a failure to the internal code and the fixed prefix. rfind with
// position 0 tries only the start of the text, so a prefix found later does not count.
template <class Message>
void check_failure(const nprh::Result<Message>& result) {
  if (result.ok()) return;
  require(result.error().code == nprh::StatusCode::internal);
  require(result.error().message.rfind("failed to decode Protobuf message: ", 0) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  // The input carries no type, so each decoder gets the same bytes.
  auto job = nprh::decode_job(body);
  check_failure(job);
  if (job.ok()) {
    require(nprh::is_valid_utf8(job.value().runner_name()));
    // Encoding what was decoded and decoding it again must keep both fields.
    auto again = nprh::decode_job(job.value().SerializeAsString());
    require(again.ok());
    require(again.value().runner_name() == job.value().runner_name());
    require(again.value().job_id() == job.value().job_id());
  }

  auto launch = nprh::decode_launch_job_request(body);
  check_failure(launch);
  if (launch.ok()) {
    const auto& request = launch.value();
    require(nprh::is_valid_utf8(request.specification()));
    require(nprh::is_valid_utf8(request.config()));
    require(nprh::is_valid_utf8(request.job().runner_name()));
    auto again = nprh::decode_launch_job_request(request.SerializeAsString());
    require(again.ok());
    // Compares two encodings by the runtime, not one with body: the same message can arrive in
    // several encodings, for example with fields in another order, so the raw bytes need not
    // match.
    require(again.value().SerializeAsString() == request.SerializeAsString());
  }

  // Only the failure is checked here; no field of a decoded request is looked at.
  check_failure(nprh::decode_can_take_job_request(body));
  return 0;
}
