// A connection's calls of the standard health service: Check answers at once; Watch sends the
// current status and stays open until the drain, its caller's reset or its deadline.
#include <string_view>
#include <utility>

#include "grpc/connection.hpp"
#include "grpc/health.hpp"
#include "grpc/proto_decode.hpp"

namespace nprh {

void GrpcConnection::start_health(GrpcStream& stream) {
  const std::string_view message = stream.message().message();
  if (stream.method() == GrpcMethod::health_check) {
    auto answer = answer_health_check(message, draining_);
    if (!answer) {
      stream.answer_status(answer.error());
      return;
    }
    stream.start_response();
    stream.send_message(answer.value());
    stream.finish();
    return;
  }
  auto service = decode_health_check_request(message);
  if (!service) {
    stream.answer_status(service.error());
    return;
  }
  const auto status = health_of(service.value(), draining_);
  stream.start_response();
  stream.send_message(health_response(status.value_or(ServingStatus::service_unknown)));
  if (draining_) {
    stream.finish(Status{StatusCode::unavailable, "draining"});
    return;
  }
  // Open until the drain, the caller's reset or its deadline; only the daemon's own names
  // can change.
  watches_.push_back(Watch{stream.id(), status.has_value()});
  // Answered already, so the wait its head asked for is not armed for it: armed here.
  if (stream.has_deadline()) wait_for_deadline(stream);
}

void GrpcConnection::end_watches() {
  for (const Watch& watch : std::exchange(watches_, {})) {
    GrpcStream* stream = find(watch.stream_id);
    if (stream == nullptr || stream->finishing()) continue;
    if (watch.known) stream->send_message(health_response(ServingStatus::not_serving));
    stream->finish(Status{StatusCode::unavailable, "draining"});
  }
}

}  // namespace nprh
