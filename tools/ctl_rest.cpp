// The REST side of nimbrel-paas-ctl: one HTTP/1.1 request per call on a fresh connection, in
// TLS with --tls.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <limits>
#include <optional>
#include <type_traits>

#include "common/http_status_code.hpp"
#include "common/os_error.hpp"
#include "ctl_call.hpp"
#include "ctl_format.hpp"

namespace nprh::ctl {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Operations hand back a tuple that starts with the error code instead of throwing, so each step
// can name itself in its failure.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Answers are a boolean, a small object or an error text.
constexpr std::uint64_t kAnswerLimit = 1 << 20;

struct HttpAnswer {
  unsigned status = 0;
  std::string reason;
  std::string body;
};

// Separates an expired stream timer from other failures: the first becomes DEADLINE_EXCEEDED with
// the limit in seconds (1500 ms reads as 1.5), the rest UNAVAILABLE with the step and the system's
// error text.
Status transport_failure(std::string_view step, const CallRequest& request, const error_code& ec) {
  const Address& address = request.args.address;
  if (ec == beast::error::timeout)
    return Status{StatusCode::deadline_exceeded,
                  fmt::format("no answer from {} within {} s", address.text,
                              static_cast<double>(request.deadline.count()) / 1000)};
  return Status{StatusCode::unavailable,
                fmt::format("{} {}: {}", step, address.text, os_error_text(ec))};
}

http::request<http::string_body> build_request(const CallRequest& request) {
  const CtlArgs& args = request.args;
  // Encodes everything but unreserved characters, so a slash in the name cannot start a new path
  // segment: runner "a/b" with job 7 gives "/a%2Fb/7".
  const auto job_target = [&] {
    return fmt::format("/{}/{}",
                       boost::urls::encode(args.runner_name, boost::urls::unreserved_chars),
                       args.job_id);
  };
  http::request<http::string_body> message;
  message.version(11);
  // Asks the server to close afterwards, as each call uses its own connection.
  message.keep_alive(false);
  switch (args.command) {
    case Command::can_take:
      message.method(http::verb::get);
      message.target("/can-take-job");
      break;
    case Command::launch: {
      message.method(http::verb::post);
      message.target("/launch-job");
      message.set(http::field::content_type, "application/json");
      json::object body;
      body["job_id"] = args.job_id;
      body["runner_name"] = args.runner_name;
      body["specification"] = request.specification;
      body["config"] = request.config;
      message.body() = json::serialize(body);
      break;
    }
    case Command::status:
    case Command::wait:
      message.method(http::verb::get);
      message.target(job_target());
      break;
    case Command::forget:
      message.method(http::verb::delete_);
      message.target(job_target());
      break;
  }
  message.set(http::field::host, args.address.text);
  message.set(http::field::authorization, "Bearer " + request.token);
  // Derives Content-Length from the body, so it must come after the switch has filled it.
  message.prepare_payload();
  return message;
}

// The context of a call with --tls: TLS 1.2 or later, the daemon's certificate verified
// against the CA certificates given, and this client's own certificate when there is one.
Result<std::shared_ptr<asio::ssl::context>> client_context(const CallRequest& request) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  // An encrypted key is refused instead of asked for on the terminal.
  context->set_password_callback(
      [](std::size_t, asio::ssl::context::password_purpose) { return std::string(); });
  error_code ec;
  context->add_certificate_authority(asio::buffer(request.tls_ca_pem), ec);
  if (ec) {
    return Status{StatusCode::invalid_argument,
                  fmt::format("no CA certificate in the TLS CA file: {}", ec.message())};
  }
  context->set_verify_mode(asio::ssl::verify_peer);
  if (!request.tls_certificate_pem.empty()) {
    context->use_certificate_chain(asio::buffer(request.tls_certificate_pem), ec);
    if (!ec) {
      context->use_private_key(asio::buffer(request.tls_private_key_pem), asio::ssl::context::pem,
                               ec);
    }
    if (ec) {
      return Status{StatusCode::invalid_argument,
                    fmt::format("cannot use the client certificate and key: {}", ec.message())};
    }
  }
  return context;
}

template <class Stream>
asio::awaitable<Result<HttpAnswer>> exchange_on(const CallRequest& request,
                                                http::request<http::string_body> message,
                                                Stream& stream) {
  const Address& address = request.args.address;
  auto& tcp_layer = beast::get_lowest_layer(stream);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(address.host, std::to_string(address.port), kNoThrow);
  if (resolve_error) co_return transport_failure("resolving", request, resolve_error);

  tcp_layer.expires_after(request.deadline);  // one deadline for the whole exchange
  auto [connect_error, endpoint] = co_await tcp_layer.async_connect(endpoints, kNoThrow);
  if (connect_error) co_return transport_failure("connecting to", request, connect_error);
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    auto [handshake_error] =
        co_await stream.async_handshake(asio::ssl::stream_base::client, kNoThrow);
    if (handshake_error) {
      co_return transport_failure("TLS handshake with", request, handshake_error);
    }
  }
  auto [write_error, written] = co_await http::async_write(stream, message, kNoThrow);
  if (write_error) co_return transport_failure("sending to", request, write_error);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kAnswerLimit);
  auto [read_error, read] = co_await http::async_read(stream, buffer, parser, kNoThrow);
  if (read_error) co_return transport_failure("reading the answer of", request, read_error);

  auto response = parser.release();
  error_code ignored;
  tcp_layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return HttpAnswer{response.result_int(), std::string(response.reason()),
                       std::move(response.body())};
}

asio::awaitable<Result<HttpAnswer>> exchange(const CallRequest& request,
                                             http::request<http::string_body> message) {
  auto executor = co_await asio::this_coro::executor;
  if (!request.args.tls) {
    beast::tcp_stream stream(executor);
    co_return co_await exchange_on(request, std::move(message), stream);
  }
  auto context = client_context(request);
  if (!context) co_return std::move(context).error();
  beast::ssl_stream<beast::tcp_stream> stream(executor, *context.value());
  const CtlArgs& args = request.args;
  const std::string& name = args.tls_server_name.empty() ? args.address.host : args.tls_server_name;
  error_code not_an_address;
  (void)asio::ip::make_address(name, not_an_address);
  // SNI carries host names only; an address is checked against the certificate's addresses.
  if (not_an_address) SSL_set_tlsext_host_name(stream.native_handle(), name.c_str());
  stream.set_verify_callback(asio::ssl::host_name_verification(name));
  static constexpr unsigned char kAlpn[] = "\x08http/1.1";
  SSL_set_alpn_protos(stream.native_handle(), kAlpn, sizeof kAlpn - 1);
  co_return co_await exchange_on(request, std::move(message), stream);
}

Status unexpected(const HttpAnswer& answer) {
  return Status{StatusCode::internal,
                fmt::format("unexpected answer: HTTP {} {}", answer.status, answer.body)};
}

// Accepts only an object with exactly the two expected members and the right types; anything else
// becomes an INTERNAL error that quotes the answer.
Result<Answer> parse_status(const HttpAnswer& answer) {
  error_code ec;
  const json::value value = json::parse(answer.body, ec);
  const json::object* object = ec ? nullptr : value.if_object();
  if (object == nullptr || object->size() != 2) return unexpected(answer);
  const json::value* exit_code = object->if_contains("exit_code");
  const json::value* running = object->if_contains("running");
  if (exit_code == nullptr || running == nullptr || !running->is_bool()) return unexpected(answer);
  const auto code = exit_code->to_number<std::int64_t>(ec);
  // to_number also converts a whole double such as 1.0, so is_int64 turns that away. The range is
  // checked before narrowing: 2147483648 does not fit and is refused.
  if (ec || !exit_code->is_int64() || code < std::numeric_limits<std::int32_t>::min() ||
      code > std::numeric_limits<std::int32_t>::max())
    return unexpected(answer);
  return Answer{StatusAnswer{running->get_bool(), static_cast<std::int32_t>(code)}};
}

// The answer of one operation, by the status its route answers on success.
Result<Answer> interpret(Command command, const HttpAnswer& answer) {
  // A break leaves the success path for the shared error handling below; a success status with a
  // malformed body returns directly.
  switch (command) {
    case Command::can_take:
      if (answer.status != 200) break;
      // The comparison is exact, so even a trailing newline makes the answer unexpected.
      if (answer.body == "true" || answer.body == "false")
        return Answer{CanTakeAnswer{answer.body == "true"}};
      return unexpected(answer);
    case Command::launch:
      if (answer.status == 201) return Answer{LaunchAnswer{}};
      break;
    case Command::status:
    case Command::wait:
      if (answer.status == 200) return parse_status(answer);
      break;
    case Command::forget:
      // The 204 says nothing about whether the job was known, so found stays empty and prints as
      // {}.
      if (answer.status == 204) return Answer{ForgetAnswer{}};
      break;
  }
  // A status below 400 here is not the one this route answers on success, such as 200 for a
  // launch, and has no error code to map to.
  if (answer.status < 400) return unexpected(answer);
  // The router's own refusals come without a body; say at least what they were.
  std::string message =
      answer.body.empty() ? fmt::format("HTTP {} {}", answer.status, answer.reason) : answer.body;
  return Status{status_code_for_http(answer.status), std::move(message)};
}

}  // namespace

// Wraps the coroutine in a blocking call: io.run() returns once it has finished, so the lambdas
// may capture the locals by reference.
Result<Answer> call_rest(const CallRequest& request) {
  asio::io_context io;
  // Starts empty and is filled inside io.run(), either by the coroutine or, if that ends with an
  // exception, by the completion handler; so it holds a value when it is dereferenced at the end.
  std::optional<Result<Answer>> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto answer = co_await exchange(request, build_request(request));
        if (!answer) {
          outcome.emplace(std::move(answer).error());
        } else {
          outcome.emplace(interpret(request.args.command, answer.value()));
        }
      },
      [&](std::exception_ptr error) {
        if (error) outcome.emplace(Status{StatusCode::internal, "the REST call failed"});
      });
  io.run();
  return std::move(*outcome);
}

}  // namespace nprh::ctl
