#include "grpc/server.hpp"

#include <fmt/format.h>
#include <grpc/compression.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <boost/asio/co_spawn.hpp>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/systemd_notify.hpp"
#include "common/utf8.hpp"
#include "grpc/core_log.hpp"
#include "grpc/listener.hpp"
#include "grpc/proto_decode.hpp"
#include "grpc/request_text.hpp"
#include "log/log.hpp"

namespace nprh {
namespace {

namespace asio = boost::asio;

// Largest request message a call may carry.
constexpr std::size_t kMaxRequestMessage = 4 * 1024 * 1024;
// The core's own limit sits above ours so that oversized messages get our OUT_OF_RANGE
// answer; beyond it the core answers RESOURCE_EXHAUSTED itself. It checks that limit only
// once a whole message has arrived, though: what bounds the memory a caller can make the
// transports hold is the resource quota, process-wide. Fifty concurrent messages of the
// largest size fit under it; past it the core resets streams instead of buffering on.
constexpr int kCoreReceiveLimit = 4 * static_cast<int>(kMaxRequestMessage);
constexpr std::size_t kTransportMemoryQuota = 128 * 1024 * 1024;

enum class Method { launch_job, job_status, forget_job, can_take_job };

std::optional<Method> method_for_path(std::string_view path) {
  // The query, if a caller sends one, is not part of the path.
  path = path.substr(0, path.find('?'));
  if (path == "/nimbrel.runner.PAASResourceRunner/LaunchJob") return Method::launch_job;
  if (path == "/nimbrel.runner.PAASResourceRunner/JobStatus") return Method::job_status;
  if (path == "/nimbrel.runner.PAASResourceRunner/ForgetJob") return Method::forget_job;
  if (path == "/nimbrel.runner.PAASResourceRunner/CanTakeJob") return Method::can_take_job;
  return std::nullopt;
}

// What a call answers: a status alone, or one message with status OK.
struct Reply {
  grpc::Status status;
  std::optional<grpc::ByteBuffer> message;
};

Reply status_reply(const Status& status) {
  return Reply{grpc::Status(static_cast<grpc::StatusCode>(status.code), status.message),
               std::nullopt};
}

template <class Message>
Reply message_reply(const Message& message) {
  // Answers are a few bytes: one slice holding the serialised message is the cheapest form.
  std::string bytes;
  message.SerializeToString(&bytes);
  const grpc::Slice slice(bytes);
  return Reply{grpc::Status::OK, grpc::ByteBuffer(&slice, 1)};
}

template <class Message>
Reply reply_of(const Result<Message>& result) {
  return result ? message_reply(result.value()) : status_reply(result.error());
}

// The request message as one contiguous byte range; the core delivers it in slices.
class FlatMessage {
 public:
  explicit FlatMessage(grpc::ByteBuffer& buffer) {
    if (!buffer.Dump(&slices_).ok()) return;
    if (slices_.size() == 1) {
      view_ =
          std::string_view(reinterpret_cast<const char*>(slices_[0].begin()), slices_[0].size());
      return;
    }
    joined_.reserve(buffer.Length());
    for (const auto& slice : slices_)
      joined_.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    slices_.clear();
    view_ = joined_;
  }
  FlatMessage(const FlatMessage&) = delete;
  FlatMessage& operator=(const FlatMessage&) = delete;

  [[nodiscard]] std::string_view bytes() const { return view_; }

 private:
  std::vector<grpc::Slice> slices_;
  std::string joined_;
  std::string_view view_;
};

// The presented token: the first "authorization" entry must be text reading "Bearer " and the
// token, the scheme word case-sensitive. Anything else presents no token at all.
std::optional<std::string> bearer_token(const ClientMetadata& metadata) {
  auto entry = metadata.lower_bound("authorization");
  if (entry == metadata.end() || entry->first != "authorization") return std::nullopt;
  const std::string_view value(entry->second.data(), entry->second.size());
  constexpr std::string_view kScheme = "Bearer ";
  if (!is_valid_utf8(value) || !value.starts_with(kScheme)) return std::nullopt;
  return std::string(value.substr(kScheme.size()));
}

Result<Authorized> authorize(const PaasResourceRunnerImpl& service,
                             const std::optional<std::string>& token) {
  if (!token) return Status{StatusCode::permission_denied, "Wrong authorization"};
  return service.check_authorization(*token);
}

// Everything a matched call needs once its message has arrived, taken off the call's context
// on the core's thread so that the operation never touches the context.
struct CallInput {
  Method method;
  grpc::ByteBuffer message;
  std::optional<std::string> token;
  std::string request_text;  // CanTakeJob only: the `_request` field of its span
};

// Decode, check the token, run exactly one operation. Runs on the runtime.
asio::awaitable<Reply> run_call(PaasResourceRunnerImpl service, CallInput input) {
  FlatMessage body(input.message);
  switch (input.method) {
    case Method::launch_job: {
      auto request = decode_launch_job_request(body.bytes());
      if (!request) co_return status_reply(request.error());
      if (auto auth = authorize(service, input.token); !auth) co_return status_reply(auth.error());
      auto result = co_await service.inner_launch_job(std::move(request).value());
      co_return reply_of(result);
    }
    case Method::job_status: {
      auto job = decode_job(body.bytes());
      if (!job) co_return status_reply(job.error());
      if (auto auth = authorize(service, input.token); !auth) co_return status_reply(auth.error());
      co_return reply_of(co_await service.inner_job_status(std::move(job).value()));
    }
    case Method::forget_job: {
      auto job = decode_job(body.bytes());
      if (!job) co_return status_reply(job.error());
      if (auto auth = authorize(service, input.token); !auth) co_return status_reply(auth.error());
      co_return reply_of(co_await service.inner_forget_job(std::move(job).value()));
    }
    case Method::can_take_job: {
      auto request = decode_can_take_job_request(body.bytes());
      if (!request) co_return status_reply(request.error());
      // The span covers the token check and the operation; it closes before the answer goes.
      const log::Span span(
          log::Level::info, log::kTargetService, "can_take_job",
          {{"self", service.debug_string()}, {"_request", std::move(input.request_text)}});
      if (auto auth = authorize(service, input.token); !auth) co_return status_reply(auth.error());
      co_return reply_of(co_await service.inner_can_take_job(&span));
    }
  }
  co_return status_reply(Status{StatusCode::internal, "unknown method"});
}

// Answers a path that names no method, without reading the request.
class UnimplementedReactor final : public grpc::ServerGenericBidiReactor {
 public:
  UnimplementedReactor() { Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "")); }
  void OnDone() override { delete this; }
};

// One matched call. Reactions run on the core's threads; the operation runs on the runtime
// and its completion finishes the call. Nothing touches the reactor after Finish: the core
// then calls OnDone, which deletes it. A cancelled call still runs its operation to the end
// (a launch that started a child must register it); the core discards the answer.
class CallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(grpc::GenericCallbackServerContext* context, Method method,
              PaasResourceRunnerImpl service, asio::any_io_executor runtime)
      : context_(context),
        method_(method),
        service_(std::move(service)),
        runtime_(std::move(runtime)) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      return;
    }
    if (const std::size_t length = request_.Length(); length > kMaxRequestMessage) {
      Finish(grpc::Status(
          grpc::StatusCode::OUT_OF_RANGE,
          fmt::format("Error, message length too large: found {} bytes, the limit is: {} bytes",
                      length, kMaxRequestMessage)));
      return;
    }
    const ClientMetadata& metadata = context_->client_metadata();
    CallInput input{method_, std::move(request_), bearer_token(metadata), {}};
    if (method_ == Method::can_take_job)
      input.request_text = render_grpc_request(metadata, "CanTakeJobRequest");
    asio::co_spawn(runtime_, run_call(service_, std::move(input)),
                   [this](std::exception_ptr failure, Reply reply) {
                     if (failure) reply = status_reply(internal_error(failure));
                     finish(std::move(reply));
                   });
  }

  void OnDone() override { delete this; }

 private:
  static Status internal_error(const std::exception_ptr& failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      return Status{StatusCode::internal, e.what()};
    } catch (...) {
      return Status{StatusCode::internal, "unknown error"};
    }
  }

  // The last use of `this`.
  void finish(Reply reply) {
    if (!reply.message) {
      Finish(reply.status);
      return;
    }
    response_ = std::move(*reply.message);
    StartWriteAndFinish(&response_, grpc::WriteOptions().set_no_compression(), grpc::Status::OK);
  }

  grpc::GenericCallbackServerContext* context_;
  const Method method_;
  const PaasResourceRunnerImpl service_;
  const asio::any_io_executor runtime_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
};

}  // namespace

class PaasResourceRunnerServer final : public grpc::CallbackGenericService {
 public:
  PaasResourceRunnerServer(PaasResourceRunnerImpl service, asio::any_io_executor runtime)
      : service_(std::move(service)), runtime_(std::move(runtime)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    const auto method = method_for_path(context->method());
    if (!method) return new UnimplementedReactor;
    return new CallReactor(context, *method, service_, runtime_);
  }

  [[nodiscard]] const PaasResourceRunnerImpl& service() const { return service_; }
  [[nodiscard]] const asio::any_io_executor& runtime() const { return runtime_; }

 private:
  const PaasResourceRunnerImpl service_;
  const asio::any_io_executor runtime_;
};

std::shared_ptr<PaasResourceRunnerServer> paas_resource_runner_server(
    std::shared_ptr<const Config> config, const ShutdownToken& shutdown_token,
    boost::asio::any_io_executor runtime) {
  route_grpc_core_logging();
  return std::make_shared<PaasResourceRunnerServer>(
      PaasResourceRunnerImpl(std::move(config), shutdown_token, runtime), runtime);
}

const PaasResourceRunnerImpl& service_of(const PaasResourceRunnerServer& server) {
  return server.service();
}

namespace {

// Blocks until the token fires. The state is shared with the callback, which may still be
// returning on the cancelling thread when the waiter wakes.
void wait_for_shutdown(const ShutdownToken& shutdown_token) {
  struct Signal {
    std::mutex mutex;
    std::condition_variable fired;
    bool cancelled = false;
  };
  auto signal = std::make_shared<Signal>();
  shutdown_token.on_cancel([signal] {
    std::lock_guard lock(signal->mutex);
    signal->cancelled = true;
    signal->fired.notify_all();
  });
  std::unique_lock lock(signal->mutex);
  signal->fired.wait(lock, [&] { return signal->cancelled; });
}

}  // namespace

int serve_grpc(PaasResourceRunnerServer& server, const Config& config,
               const ShutdownToken& shutdown_token) {
  route_grpc_core_logging();

  auto opened = GrpcListener::open(config.listen_address, server.runtime());
  if (auto* error = std::get_if<std::string>(&opened)) {
    std::fprintf(stderr, "Error: %s\n", error->c_str());
    return 1;
  }
  GrpcListener& listener = *std::get<0>(opened);

  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&server);
  builder.SetMaxReceiveMessageSize(kCoreReceiveLimit);
  // Requests are never compressed; the core refuses compressed ones with UNIMPLEMENTED.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  grpc::ResourceQuota quota("grpc-transports");
  quota.Resize(kTransportMemoryQuota);
  builder.SetResourceQuota(quota);
  // No keep-alive pings from our side (the core's server default pings every two hours).
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);

  std::unique_ptr<grpc::Server> grpc_server = builder.BuildAndStart();
  if (!grpc_server) {
    std::fputs("Error: the gRPC server could not be started\n", stderr);
    return 1;
  }
  listener.start(*grpc_server);
  notify_ready();

  wait_for_shutdown(shutdown_token);
  listener.close();
  // Tells every peer that no new streams are taken (GOAWAY), closes idle connections and
  // returns once the calls in progress have been answered. Must not run on a core thread.
  grpc_server->Shutdown();
  grpc_server->Wait();
  return 0;
}

}  // namespace nprh
