#include "grpc/call.hpp"

#include <utility>

#include "grpc/proto_decode.hpp"
#include "grpc/request_text.hpp"
#include "log/line_quota.hpp"
#include "log/log.hpp"
#include "service/proto_text.hpp"

namespace nprh {

namespace {

CallReply status_reply(Status status) {
  return CallReply{std::move(status), std::nullopt};
}

// An error becomes a reply without a message; a success becomes OK plus the serialised bytes. An
// empty serialisation still sets the optional, so it counts as a message.
template <class Message>
CallReply reply_of(const Result<Message>& result) {
  if (!result) return status_reply(result.error());
  return CallReply{Status{StatusCode::ok, {}}, result.value().SerializeAsString()};
}

// The token was judged once, from the request's header block, before its message arrived.
Result<Authorized> authorize(bool token_matches) {
  if (token_matches) return Authorized{};
  return Status{StatusCode::permission_denied, kWrongAuthorization};
}

}  // namespace

CallReply run_query(const PaasResourceRunnerImpl& service, GrpcMethod method,
                    std::string_view message, const std::vector<MetadataEntry>& metadata,
                    bool token_matches) {
  // A query runs to its answer on this thread: its lines go out together at its end.
  const log::LineBatch lines;
  switch (method) {
    case GrpcMethod::job_status:
    case GrpcMethod::forget_job: {
      auto job = decode_job(message);
      if (!job) return status_reply(std::move(job).error());
      if (auto auth = authorize(token_matches); !auth) return status_reply(std::move(auth).error());
      return method == GrpcMethod::job_status ? reply_of(service.inner_job_status(job.value()))
                                              : reply_of(service.inner_forget_job(job.value()));
    }
    case GrpcMethod::can_take_job: {
      auto request = decode_can_take_job_request(message);
      if (!request) return status_reply(std::move(request).error());
      // A caller without the token gets its span's line within the quota only: the line
      // renders the service, and such calls cost their sender next to nothing.
      if (!token_matches && !log::calls_without_token().admit())
        return status_reply(std::move(authorize(false)).error());
      // The span covers the token check and the operation; it closes before the answer goes.
      const log::Span span(log::Level::info, log::kTargetService, "can_take_job",
                           {{"self", [&](std::string& out) { service.append_debug_string(out); }},
                            {"_request", [&](std::string& out) {
                               append_grpc_request(out, metadata, render(request.value()));
                             }}});
      if (auto auth = authorize(token_matches); !auth) return status_reply(std::move(auth).error());
      return reply_of(service.inner_can_take_job(&span));
    }
    case GrpcMethod::launch_job:
    case GrpcMethod::health_check:
    case GrpcMethod::health_watch:
      break;
  }
  return status_reply(Status{StatusCode::internal, "unknown method"});
}

// Service and message are taken by value because the coroutine may outlive the caller's copies:
// the frame owns them across the suspension.
boost::asio::awaitable<CallReply> run_launch(PaasResourceRunnerImpl service, std::string message,
                                             bool token_matches) {
  auto request = decode_launch_job_request(message);
  if (!request) co_return status_reply(std::move(request).error());
  if (auto auth = authorize(token_matches); !auth) co_return status_reply(std::move(auth).error());
  co_return reply_of(co_await service.inner_launch_job(std::move(request).value()));
}

// Works byte by byte, not by character: "é" in UTF-8 becomes "%C3%A9", and "100%" becomes
// "100%25". Escaping '%' itself keeps the encoding reversible.
std::string percent_encode_grpc_message(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 80 up would be negative, and the shift below would index
    // outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte <= 0x7E && byte != '%') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

}  // namespace nprh
