/*
 * Carries the daemon's four operations over gRPC or over HTTP/1.1 with JSON and reduces each
 * result to one Reply. The gRPC side builds its channel once; each call then takes a fresh
 * context, runs the stub and maps the status. The REST side keeps a socket and a read buffer
 * between calls: it connects on the first call, and again once an error or an answer without
 * keep-alive has closed the socket. Socket and buffer carry one exchange at a time, so calls on
 * one caller must not overlap.
 */
#include "callers.hpp"

#include <grpcpp/grpcpp.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "common/http_status_code.hpp"
#include "nimbrel_runner.grpc.pb.h"

namespace nprh::clients {

std::string to_string(FrontEnd front_end) {
  return front_end == FrontEnd::grpc ? "grpc" : "rest";
}

std::string Reply::describe() const {
  switch (outcome) {
    // The gRPC caller leaves http_status at 0, so its plain success reads: code 0 (HTTP 0) "".
    case Outcome::answered:
      return "code " + std::to_string(code) + " (HTTP " + std::to_string(http_status) + ") \"" +
             message + "\"";
    case Outcome::refused:
      return "refused (" + message + ")";
    case Outcome::broken:
      return "broken (" + message + ")";
  }
  // Each enumerator returns above. This catches a value outside the enumeration, where control
  // would otherwise run off the end of the function.
  return "?";
}

namespace {

class GrpcCaller final : public Caller {
 public:
  GrpcCaller(const std::string& address, std::string_view token, const CallerOptions& options)
      : authorization_("Bearer " + std::string(token)), options_(options) {
    grpc::ChannelArguments arguments;
    // gRPC's default backoff starts at about a second, which one refused connection would add to
    // the wait for a starting server. These values keep the pause between 1 and 5 ms.
    if (options.wait_for_server) {
      arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1);
      arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 1);
      arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 5);
    }
    // A connection of its own per caller, not one shared by every channel of the process.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // -1 lifts the limit on outgoing messages, so a large specification or config is not turned
    // away on the client's side.
    arguments.SetMaxSendMessageSize(-1);
    // Creating the channel does not wait for a connection. An unreachable address therefore shows
    // up in the Reply of a call, not here.
    stub_ = nimbrel::runner::PAASResourceRunner::NewStub(
        grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments));
  }

  Reply can_take_job() override {
    nimbrel::runner::CanTakeJobResponse response;
    grpc::ClientContext context;
    prepare(context);
    Reply reply = from(stub_->CanTakeJob(&context, {}, &response));
    // The response is read whatever the status was. If no message arrived it still holds its
    // protobuf default, so can_take stays false.
    reply.can_take = response.can_take();
    return reply;
  }

  Reply launch_job(const std::string& runner, std::uint64_t id, const std::string& specification,
                   const std::string& config) override {
    nimbrel::runner::LaunchJobRequest request;
    *request.mutable_job() = job(runner, id);
    request.set_specification(specification);
    request.set_config(config);
    nimbrel::runner::LaunchJobResponse response;
    grpc::ClientContext context;
    prepare(context);
    return from(stub_->LaunchJob(&context, request, &response));
  }

  Reply job_status(const std::string& runner, std::uint64_t id) override {
    nimbrel::runner::PaasResourceJobStatus response;
    grpc::ClientContext context;
    prepare(context);
    Reply reply = from(stub_->JobStatus(&context, job(runner, id), &response));
    // As in can_take_job, the fields are copied even after a failure, and the message's default
    // then replaces Reply's initial -1 in exit_code. Check answered_with(0) before using either
    // field.
    reply.running = response.running();
    reply.exit_code = response.exit_code();
    return reply;
  }

  Reply forget_job(const std::string& runner, std::uint64_t id) override {
    nimbrel::runner::ForgetJobResponse response;
    grpc::ClientContext context;
    prepare(context);
    return from(stub_->ForgetJob(&context, job(runner, id), &response));
  }

 private:
  static nimbrel::runner::Job job(const std::string& runner, std::uint64_t id) {
    nimbrel::runner::Job job;
    job.set_runner_name(runner);
    job.set_job_id(id);
    return job;
  }

  // A ClientContext serves a single call, so each method makes its own and passes it here before
  // using the stub. The deadline is a point in time, not a duration, and has to be computed anew
  // for each call. With wait_for_ready a call queues until the channel connects or the deadline
  // passes; without it, a failed connection ends the call with UNAVAILABLE.
  void prepare(grpc::ClientContext& context) const {
    context.AddMetadata("authorization", authorization_);
    context.set_wait_for_ready(options_.wait_for_server);
    context.set_deadline(std::chrono::system_clock::now() + options_.timeout);
  }

  // Sorts a status into the three outcomes; code and message are kept in each. Apart from the two
  // codes singled out below, an error counts as answered just like OK, so a call refused with
  // UNAUTHENTICATED is an answer with code 16.
  static Reply from(const grpc::Status& status) {
    Reply reply;
    reply.code = status.error_code();
    reply.message = status.error_message();
    switch (status.error_code()) {
      case grpc::StatusCode::UNAVAILABLE:
        reply.outcome = Reply::Outcome::refused;
        break;
      case grpc::StatusCode::DEADLINE_EXCEEDED:
        reply.outcome = Reply::Outcome::broken;
        break;
      default:
        reply.outcome = Reply::Outcome::answered;
        break;
    }
    return reply;
  }

  std::string authorization_;
  CallerOptions options_;
  std::unique_ptr<nimbrel::runner::PAASResourceRunner::Stub> stub_;
};

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

// REST front end on one blocking socket. Whether socket_ is open is the whole connection state: a
// path that leaves the stream unusable must close it, or the next call will write to a dead
// connection.
class RestCaller final : public Caller {
 public:
  RestCaller(const std::string& address, std::string_view token, const CallerOptions& options)
      : authorization_("Bearer " + std::string(token)), timeout_(options.timeout) {
    const auto colon = address.rfind(':');
    host_ = address.substr(0, colon);
    port_ = address.substr(colon + 1);
  }

  Reply can_take_job() override {
    Reply reply = call(http::verb::get, "/can-take-job", "");
    // Only the exact body "true" under a success status counts as yes; an error's text or a
    // differently spelled body leaves can_take false.
    reply.can_take = reply.answered_with(0) && reply.message == "true";
    return reply;
  }

  Reply launch_job(const std::string& runner, std::uint64_t id, const std::string& specification,
                   const std::string& config) override {
    // Boost.JSON keeps the id as an unsigned 64-bit integer, so ids above the signed range are
    // written out in full.
    boost::json::object body{{"job_id", id},
                             {"runner_name", runner},
                             {"specification", specification},
                             {"config", config}};
    return call(http::verb::post, "/launch-job", boost::json::serialize(body));
  }

  Reply job_status(const std::string& runner, std::uint64_t id) override {
    Reply reply = call(http::verb::get, path(runner, id), "");
    // Only a success carries the JSON object; for other codes the message is an error text and
    // stays unparsed.
    if (reply.answered_with(0)) {
      boost::system::error_code error;
      const auto value = boost::json::parse(reply.message, error);
      const auto* object = error ? nullptr : value.if_object();
      const auto* running = object ? object->if_contains("running") : nullptr;
      const auto* exit_code = object ? object->if_contains("exit_code") : nullptr;
      // Both fields must be present with the right type. Boost.JSON reads 0 or -1 as int64 but 1.5
      // as a double, so the latter fails here. A body of the wrong shape turns the answer into a
      // broken one, while code and message stay for describe().
      if (running && running->is_bool() && exit_code && exit_code->is_int64()) {
        reply.running = running->as_bool();
        reply.exit_code = static_cast<int>(exit_code->as_int64());
      } else {
        reply.outcome = Reply::Outcome::broken;
      }
    }
    return reply;
  }

  Reply forget_job(const std::string& runner, std::uint64_t id) override {
    return call(http::verb::delete_, path(runner, id), "");
  }

 private:
  // Job 7 of runner "a" becomes "/a/7". The name goes in without percent-encoding, so it must
  // already be fit for a URL path.
  static std::string path(const std::string& runner, std::uint64_t id) {
    return "/" + runner + "/" + std::to_string(id);
  }

  bool connect(Reply& reply) {
    boost::system::error_code error;
    tcp::resolver resolver(context_);
    // A failed lookup yields an empty endpoint list, for which connect itself reports an error, so
    // the one check below covers both steps.
    boost::asio::connect(socket_, resolver.resolve(host_, port_, error), error);
    if (error) {
      // A failed attempt can leave the socket open. Without this close, the next call would see
      // is_open() and skip connecting.
      socket_.close();
      reply.outcome = Reply::Outcome::refused;
      reply.message = error.message();
      return false;
    }
    // A bounded read: a daemon that stops answering shows up as a broken call.
    timeval timeout{timeout_.count(), 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return true;
  }

  // Runs one request and answer. If connecting fails, connect() has already filled in the reply.
  // Transport errors come back as an outcome, not as an exception.
  Reply call(http::verb method, const std::string& target, std::string body) {
    Reply reply;
    if (!socket_.is_open() && !connect(reply)) return reply;
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, host_);
    request.set(http::field::authorization, authorization_);
    if (method == http::verb::post) request.set(http::field::content_type, "application/json");
    request.body() = std::move(body);
    // Derives Content-Length from the body, so it must come after the body is set.
    request.prepare_payload();
    boost::system::error_code error;
    http::write(socket_, request, error);
    http::response_parser<http::string_body> parser;
    // Answers are capped at 1 << 20 = 1048576 body bytes; a longer one makes the read fail and the
    // call counts as broken.
    parser.body_limit(1 << 20);
    // After a failed write nothing is read, so the parser stays untouched and a broken pipe is
    // judged below as a refusal.
    if (!error) http::read(socket_, buffer_, parser, error);
    if (error) {
      // A keep-alive connection that the daemon closes at shutdown may take our request with
      // it; that is a refusal. Bytes of an answer followed by an error are not.
      const bool nothing_arrived = !parser.got_some() && buffer_.size() == 0;
      const bool closed = error == http::error::end_of_stream ||
                          error == boost::asio::error::connection_reset ||
                          error == boost::asio::error::broken_pipe;
      reply.outcome = nothing_arrived && closed ? Reply::Outcome::refused : Reply::Outcome::broken;
      reply.message = error.message();
      // Drops the connection together with its leftover bytes; otherwise the next call would read
      // them as the start of its own answer.
      socket_.close();
      buffer_.clear();
      return reply;
    }
    auto response = parser.release();
    reply.outcome = Reply::Outcome::answered;
    reply.http_status = static_cast<int>(response.result_int());
    reply.message = response.body();
    reply.code = static_cast<int>(status_code_for_http(response.result_int()));
    // The peer ends this connection after the answer. Closing our side makes the next call
    // reconnect.
    if (!response.keep_alive()) socket_.close();
    return reply;
  }

  std::string authorization_, host_, port_;
  std::chrono::seconds timeout_;
  boost::asio::io_context context_;
  // Built from context_, so it must stay declared after it; members are also destroyed in reverse
  // order, the socket before its context.
  tcp::socket socket_{context_};
  // A read can take in more than one message needs, and the surplus waits here for the next read.
  // That is why the buffer is a member and not local to call().
  boost::beast::flat_buffer buffer_;
};

}  // namespace

std::unique_ptr<Caller> make_caller(FrontEnd front_end, const std::string& address,
                                    std::string_view token, const CallerOptions& options) {
  if (front_end == FrontEnd::grpc) return std::make_unique<GrpcCaller>(address, token, options);
  return std::make_unique<RestCaller>(address, token, options);
}

}  // namespace nprh::clients
