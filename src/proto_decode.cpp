// Placeholder until the checking decoder lands: the runtime's parser alone.
#include "proto_decode.hpp"

namespace nprh {
namespace {

// The decoders below differ only in the message type they pass here, so they share one error text.
template <class Message>
Result<Message> parse(std::string_view body) {
  Message message;
  // An empty body is valid input for a type without required fields and gives a message of
  // defaults. On failure the partly filled message is dropped and only the status returns.
  if (!message.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return Status{StatusCode::internal, "failed to decode Protobuf message: invalid message"};
  }
  return message;
}

}  // namespace

Result<nimbrel::runner::Job> decode_job(std::string_view body) {
  return parse<nimbrel::runner::Job>(body);
}
Result<nimbrel::runner::LaunchJobRequest> decode_launch_job_request(std::string_view body) {
  return parse<nimbrel::runner::LaunchJobRequest>(body);
}
Result<nimbrel::runner::CanTakeJobRequest> decode_can_take_job_request(std::string_view body) {
  return parse<nimbrel::runner::CanTakeJobRequest>(body);
}

}  // namespace nprh
