// The gRPC request path ahead of the decoder, on arbitrary bytes: the length-prefixed message
// fed in chunks of every size, and a header block (fields as "name\0value\0") through the
// judgments, the timeout, the token and the log rendering.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "grpc/call.hpp"
#include "grpc/message_framing.hpp"
#include "grpc/request_head.hpp"
#include "grpc/request_text.hpp"

namespace {

// Unlike assert, this still fires in builds with NDEBUG, and the abort is what the fuzzer records
// as a finding.
void require(bool condition) {
  if (!condition) std::abort();
}

// Feeds the body in pieces of at most chunk bytes until the message reaches a final state or the
// input ends, then checks that state against the raw bytes.
void check_message(std::string_view body, std::size_t chunk) {
  nprh::FirstMessage message;
  std::size_t taken = 0;
  while (taken < body.size()) {
    const auto state = message.state();
    if (state != nprh::FirstMessage::State::prefix && state != nprh::FirstMessage::State::body)
      break;
    const std::string_view next = body.substr(taken, chunk);
    const std::size_t used = message.append(next);
    require(used <= next.size());
    // Taking nothing would loop forever. Stopping early is still caught: the prefix and body cases
    // below require that all input was taken.
    if (used == 0) break;
    taken += used;
  }
  switch (message.state()) {
    case nprh::FirstMessage::State::complete:
      // The prefix is a zero flag byte and a four-byte big-endian length. For 00 00 00 00 02 "hi"
      // the length is 2 and the message is the two bytes from offset 5; anything after them is not
      // part of it.
      require(body.size() >= 5 && body[0] == 0);
      require(message.take_message() == body.substr(5, message.length()));
      break;
    case nprh::FirstMessage::State::too_large:
      require(message.length() > nprh::kMaxRequestMessage);
      break;
    case nprh::FirstMessage::State::compressed:
      require(body[0] != 0);
      break;
    // The input ran out before a whole message, which includes an empty input.
    case nprh::FirstMessage::State::prefix:
    case nprh::FirstMessage::State::body:
      require(taken == body.size());
      require(nprh::body_refusal(message).message == "Missing request message.");
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Size 1 splits the prefix at every position, 3 lets the second piece hold both the prefix's end
  // and the first body byte, and 4096 passes short inputs whole.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{4096}})
    check_message(input, chunk);

  nprh::RequestHead head;
  std::string_view rest = input;
  // "a\0b\0c" gives the fields a=b and c with an empty value. A missing NUL ends the input, so
  // each round shortens rest and the loop ends.
  while (!rest.empty()) {
    const auto name_end = rest.find('\0');
    const std::string_view name = rest.substr(0, name_end);
    rest = name_end == std::string_view::npos ? std::string_view{} : rest.substr(name_end + 1);
    const auto value_end = rest.find('\0');
    const std::string_view value = rest.substr(0, value_end);
    rest = value_end == std::string_view::npos ? std::string_view{} : rest.substr(value_end + 1);
    head.add(name, value);
  }
  // Every refusal says what it refuses: a code of its own or a message.
  if (const auto verdict = nprh::judge(head); !verdict) {
    const nprh::Status& refused = verdict.error().status;
    require(refused.code != nprh::StatusCode::unknown || !refused.message.empty());
  }
  // A token is cut from a header whose name came from the same input, so it must be shorter than
  // that input.
  if (const auto token = nprh::bearer_token(head.metadata())) require(token->size() < size);
  const std::string text = nprh::render_grpc_request(head.metadata(), "CanTakeJobRequest");
  require(text.starts_with("Request { metadata: MetadataMap { headers: {"));
  (void)nprh::parse_grpc_timeout(input);
  (void)nprh::decode_base64(input);
  const std::string encoded = nprh::percent_encode_grpc_message(input);
  // Bytes from 0x80 up fail whether char is signed or not: negative values miss the lower bound,
  // the others exceed the upper one.
  for (const char c : encoded) require(c >= 0x20 && c <= 0x7E);
  return 0;
}
