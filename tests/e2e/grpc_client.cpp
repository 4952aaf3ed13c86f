/*
 * Makes test calls in two ways. GrpcClient sends through one gRPC channel shared by the generated
 * and the generic stub, while h2_post() runs nghttp as a child process and parses its verbose
 * transcript. raw() takes bare message bytes because gRPC adds the length prefix itself; h2_post()
 * sends its body as given, so a well-formed message has to go through framed() first.
 */
#include "e2e/grpc_client.hpp"

#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "support/daemon.hpp"
#include "support/files.hpp"

namespace nprh::test {
namespace {

// Counted from the creation of the context, so a context should be made right before its call.
constexpr auto kCallDeadline = std::chrono::seconds(20);

}  // namespace

GrpcClient::GrpcClient(const std::string& address)
    : channel_(grpc::CreateChannel(address, grpc::InsecureChannelCredentials())),
      stub_(nimbrel::runner::PAASResourceRunner::NewStub(channel_)),
      generic_(std::make_unique<grpc::GenericStub>(channel_)) {}

// Each stub holds a reference to the channel, so all three must go before the connection can
// close. Afterwards stub() and raw() have nothing to work with.
void GrpcClient::disconnect() {
  stub_.reset();
  generic_.reset();
  channel_.reset();
}

std::unique_ptr<grpc::ClientContext> GrpcClient::context(
    const std::vector<std::string>& authorization) {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  for (const auto& value : authorization) context->AddMetadata("authorization", value);
  return context;
}

RawAnswer GrpcClient::raw(std::string_view path, const std::string& request,
                          const std::vector<std::string>& authorization,
                          grpc_compression_algorithm compression) {
  auto ctx = context(authorization);
  if (compression != GRPC_COMPRESS_NONE) ctx->set_compression_algorithm(compression);
  grpc::Slice slice(request);
  const grpc::ByteBuffer request_buffer(&slice, 1);
  grpc::CompletionQueue queue;
  auto call = generic_->PrepareUnaryCall(ctx.get(), std::string(path), request_buffer, &queue);
  call->StartCall();
  grpc::ByteBuffer response;
  grpc::Status status;
  // One operation is pending on this queue, so the tag is a mere placeholder and need not be
  // compared. The response and status must stay alive until Next() returns.
  call->Finish(&response, &status, this);
  void* tag = nullptr;
  bool ok = false;
  if (!queue.Next(&tag, &ok)) throw std::runtime_error("completion queue shut down");
  // A completion queue has to be shut down and drained before it is destroyed.
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }

  RawAnswer answer;
  answer.code = status.error_code();
  answer.message = status.error_message();
  // The body stays nullopt on an error; a successful empty message gives an empty string instead.
  if (status.ok()) {
    std::vector<grpc::Slice> slices;
    (void)response.Dump(&slices);
    std::string body;
    for (const auto& s : slices) body.append(reinterpret_cast<const char*>(s.begin()), s.size());
    answer.body = std::move(body);
  }
  return answer;
}

H2Answer h2_post(const std::string& address, std::string_view path,
                 const std::optional<std::string>& body, const std::vector<std::string>& headers) {
  TempDir dir;
  std::vector<std::string> args{"-v"};
  if (body) {
    const auto file = dir.path() / "body";
    std::ofstream(file, std::ios::binary) << *body;
    args.insert(args.end(), {"-d", file.string()});
  } else {
    // Without a data file nghttp would send a GET, so the method is set by hand and the request
    // ends with its headers.
    args.insert(args.end(), {"-H", ":method: POST"});
  }
  args.insert(args.end(), {"-H", "content-type: application/grpc", "-H", "te: trailers"});
  for (const auto& h : headers) args.insert(args.end(), {"-H", h});
  args.push_back("http://" + address + std::string(path));

  Process nghttp("/usr/bin/nghttp", args, {});
  if (nghttp.wait_exit(std::chrono::seconds(30)) != 0)
    throw std::runtime_error("nghttp failed: " + nghttp.stderr_text());

  H2Answer answer;
  answer.transcript = nghttp.stdout_text();
  constexpr std::string_view kField = "recv (stream_id=";
  constexpr std::string_view kData = "recv DATA frame <length=";
  std::string_view rest = answer.transcript;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (auto at = line.find(kField); at != std::string_view::npos) {
      // From "recv (stream_id=13) :status: 200" this leaves ":status: 200"; searching for the
      // colon from index 1 then gives the name ":status" and the value "200".
      line.remove_prefix(line.find(") ", at) + 2);
      const auto colon = line.find(": ", 1);  // pseudo-header names begin with ':'
      answer.fields[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 2));
    } else if (auto data = line.find(kData); data != std::string_view::npos) {
      // The rest reads like "5, flags=...", and stoul stops at the comma.
      answer.data_frames.push_back(std::stoul(std::string(line.substr(data + kData.size()))));
    }
  }
  return answer;
}

std::string framed(std::string_view message, bool compressed_flag) {
  std::string out;
  out.push_back(compressed_flag ? '\1' : '\0');
  const auto n = static_cast<std::uint32_t>(message.size());
  // The length goes out most significant byte first: 258 bytes become 0, 0, 1, 2.
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append(message);
  return out;
}

}  // namespace nprh::test
