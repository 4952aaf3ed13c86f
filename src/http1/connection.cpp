#include "http1/connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "http1/auth.hpp"
#include "http1/call_count.hpp"
#include "http1/handlers.hpp"
#include "http1/header_limit.hpp"
#include "http1/path.hpp"
#include "http1/response_write.hpp"
#include "http1/router.hpp"
#include "http1/transfer_coding.hpp"
#include "metrics/counts.hpp"

namespace nprh::http1 {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// While a chunked body is read, Beast keeps a chunk line (size, extensions, its line end and
// the previous chunk's) in the read buffer until the line has ended, and the last chunk until
// its trailer has: bounding the buffer bounds them. Beast then fails with buffer_overflow.
constexpr std::size_t kChunkHeaderLimit = 16 * 1024;

// The answer to a request whose Transfer-Encoding leaves the end of its body unknown, or nullopt.
std::optional<http::status> transfer_coding_refusal(const RequestParser& parser) {
  switch (judge_transfer_codings(parser.get())) {
    case TransferCodings::absent:
      return std::nullopt;
    case TransferCodings::chunked:
      // Beast frames the body on its own reading of the field: the two must agree.
      if (parser.chunked()) return std::nullopt;
      return http::status::bad_request;
    case TransferCodings::bad_request:
      return http::status::bad_request;
    case TransferCodings::unsupported:
      return http::status::not_implemented;
  }
  return http::status::bad_request;
}

bool is_header_error(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

RouteLookup route_of(const http::request_header<>& request) {
  const auto target = request.target();
  const auto path = target_path(std::string_view(target.data(), target.size()));
  return path ? match_route(request.method(), *path) : NoRoute{};
}

}  // namespace

Connection::Connection(net::ConnectionStream socket,
                       std::shared_ptr<net::ConnectionRegistry::Seat> seat,
                       const StallLimits& limits)
    : executor_(socket.get_executor()),
      socket_(std::move(socket)),
      seat_(std::move(seat)),
      budget_wait_(executor_),
      drain_deadline_(executor_),
      drain_arrival_(limits.drain_arrival),
      write_stall_(executor_, limits.write),
      hold_stall_(executor_, limits.held_body) {
  // The timers do not call them once this connection is gone.
  write_stall_.on_stall([this] {
    metrics::count_close(metrics::CloseReason::write_stall);
    error_code ignored;
    socket_.close(ignored);
  });
  hold_stall_.on_stall([this] {
    metrics::count_close(metrics::CloseReason::hold_stalled);
    close_unanswered();
  });
}

// g++ 12 takes the frames of the coroutines awaited here, once enough of Asio's frame allocator
// is inlined, for memory from one allocation function given back to another: a false
// positive, as Asio's allocator hands out and takes back both.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
awaitable<void> Connection::run(PaasResourceRunnerImpl service) {
  budget_ = service.caller_budget();
  bool linger = false;
  while (!draining_) {
    RequestParser parser;
    parser.header_limit(kRequestHeaderLimit);
    // The launch route enforces its own limit, after its header checks; others discard.
    parser.body_limit(boost::none);
    const error_code read_error = co_await read_header(parser);
    if (read_error) {
      if (is_header_error(read_error)) {
        Response response = header_error_response(read_error);
        count_call({}, metrics::Operation::other, {}, response.result());
        (void)co_await write_answer(response, false);
        linger = true;
      }
      break;
    }

    const metrics::CallTimer timer;
    const auto& request = parser.get();
    const Authorization authorization = judge_authorization(request, service);
    if (authorization.matches && !seat_->authorized()) seat_->mark_authorized();
    if (const auto refusal = transfer_coding_refusal(parser)) {
      Response response = empty_response(*refusal);
      count_call(timer, metrics::Operation::other, {}, *refusal);
      response.version(request.version());
      response.keep_alive(false);
      (void)co_await write_answer(response, false);
      linger = true;
      break;
    }

    const RouteLookup lookup = route_of(request);
    BodyReader body(*this, parser, *budget_);
    Response response;
    CallOutcome outcome;
    bool head = false;
    bool is_launch = false;
    if (const auto* match = std::get_if<RouteMatch>(&lookup)) {
      head = match->head;
      is_launch = match->route == Route::launch_job;
      if (is_launch) {
        response = co_await launch_job(request, authorization, body, service, outcome);
      } else {
        response = answer_at_once(*match, authorization, service, outcome);
      }
    } else if (const auto* not_allowed = std::get_if<MethodNotAllowed>(&lookup)) {
      response = empty_response(http::status::method_not_allowed);
      response.set(http::field::allow, not_allowed->allow);
    } else {
      response = empty_response(http::status::not_found);
    }

    // A refused launch body is dropped only up to the size a launch may have: past that, the
    // connection is closed rather than reading on for an answer that is already given.
    const bool body_consumed = co_await body.discard_rest(
        is_launch ? kLaunchBodyLimit : std::numeric_limits<std::uint64_t>::max());
    if (body.chunk_header_too_long()) {
      response = empty_response(http::status::bad_request);
      outcome = {};
    }
    count_call(timer, operation_of(lookup), outcome, response.result());
    // A connection that has never authorized is let go with its 16th refusal of authorization.
    const bool refused_enough = !seat_->authorized() &&
                                refuses_authorization(response, authorization) &&
                                ++authorization_refusals_ >= kAuthorizationRefusals;
    if (refused_enough) metrics::count_close(metrics::CloseReason::authorization_failures);
    const bool keep_alive = request.keep_alive() && body_consumed && !draining_ && !refused_enough;
    response.version(request.version());
    response.keep_alive(keep_alive);
    if (co_await write_answer(response, head)) break;
    if (!keep_alive) {
      linger = !body_consumed;
      break;
    }
  }
  // The drain's timer holds this connection until it ends; a drain that comes later has
  // nothing left to do.
  draining_ = true;
  drain_deadline_.cancel();
  if (linger) {
    co_await linger_then_close(socket_);
  } else {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// As http::async_read_header reads, one read of the socket at a time, so that what an
// incomplete header keeps in the buffer is held in the caller budget between reads.
awaitable<error_code> Connection::read_header(RequestParser& parser) {
  // The header limit bounds what a header may need; a body's read tightens the bound.
  buffer_.max_size(kRequestHeaderLimit);
  waiting_for_request_ = true;
  arrival_ = Arrival::request;
  CallerBudget::Hold held;
  error_code ec;
  for (;;) {
    if (buffer_.size() > 0) {
      error_code parsed;
      buffer_.consume(parser.put(buffer_.data(), parsed));
      if (parsed != http::error::need_more) {
        ec = parsed;
        break;
      }
    }
    if (!budget_->hold_header(held, buffer_.size(), seat_->authorized())) {
      // The account of callers without the token is full: this request goes unanswered, and
      // the earliest of the connections that have never authorized makes room.
      metrics::count_close(metrics::CloseReason::account_full);
      seat_->make_room();
      close_unanswered();
      ec = asio::error::operation_aborted;
      break;
    }
    const std::size_t size = boost::beast::read_size(buffer_, 65536);
    if (size == 0) {
      ec = http::error::buffer_overflow;
      break;
    }
    auto [read_error, n] = co_await socket_.async_read_some(buffer_.prepare(size), kAwait);
    buffer_.commit(n);
    if (read_error == asio::error::eof) {
      if (parser.got_some()) {
        parser.put_eof(ec);
      } else {
        ec = http::error::end_of_stream;
      }
      break;
    }
    if (read_error) {
      ec = read_error;
      break;
    }
  }
  arrival_ = Arrival::nothing;
  waiting_for_request_ = false;
  co_return ec;
}

awaitable<error_code> Connection::write_answer(const Response& response, bool head) {
  const std::string_view body = serialize_response(response, head, answer_);
  const std::array<asio::const_buffer, 2> bytes{asio::buffer(answer_), asio::buffer(body)};
  write_stall_.start();
  auto [ec, ignored] = co_await asio::async_write(socket_, bytes, kAwait);
  write_stall_.stop();
  co_return ec;
}

// Beast asserts that the read buffer never holds more than its bound: what arrived with the
// header may, so the bound starts there and tightens to kChunkHeaderLimit as the parser
// consumes it.
awaitable<error_code> Connection::read_body(RequestParser& parser, Reading reading, bool holding) {
  if (arrival_time_over_) {
    if (reading == Reading::needed) {
      metrics::count_close(metrics::CloseReason::drain_unarrived);
      close_unanswered();
    }
    co_return asio::error::operation_aborted;
  }
  if (parser.chunked()) buffer_.max_size(std::max(kChunkHeaderLimit, buffer_.size()));
  arrival_ = reading == Reading::needed ? Arrival::request : Arrival::body_dropped;
  // One read of the socket at a time, so that each brings the stall's clock back to zero.
  if (holding) hold_stall_.start();
  auto [ec, ignored] = co_await http::async_read_some(socket_, buffer_, parser, kAwait);
  hold_stall_.stop();
  arrival_ = Arrival::nothing;
  co_return ec;
}

awaitable<bool> Connection::write_continue() {
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  write_stall_.start();
  auto [ec, ignored] = co_await asio::async_write(socket_, asio::buffer(kContinue), kAwait);
  write_stall_.stop();
  co_return !ec;
}

// The end of the drain's grace ends this wait.
awaitable<std::optional<CallerBudget::Hold>> Connection::wait_for_room(std::size_t bytes) {
  if (arrival_time_over_) {
    metrics::count_close(metrics::CloseReason::drain_unarrived);
    close_unanswered();
    co_return std::nullopt;
  }
  arrival_ = Arrival::request;
  auto hold = co_await budget_wait_.hold(*budget_, bytes);
  arrival_ = Arrival::nothing;
  co_return hold;
}

void Connection::close_unanswered() {
  error_code ignored;
  socket_.close(ignored);
  budget_wait_.cancel();
}

void Connection::begin_drain() {
  if (draining_) return;
  draining_ = true;
  // Bytes that the kernel holds and the read has not taken yet have arrived as well: the drain
  // may come to this thread before their read does.
  error_code ignored;
  if (waiting_for_request_ && buffer_.size() == 0 && socket_.available(ignored) == 0) {
    socket_.cancel(ignored);
    return;
  }
  drain_deadline_.expires_after(drain_arrival_);
  drain_deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->arrival_time_over();
  });
}

void Connection::arrival_time_over() {
  arrival_time_over_ = true;
  switch (arrival_) {
    case Arrival::nothing:
      return;
    case Arrival::request:
      // Ends the read or the wait in progress unanswered.
      metrics::count_close(metrics::CloseReason::drain_unarrived);
      close_unanswered();
      return;
    case Arrival::body_dropped: {
      // The answer is decided: it goes out without the rest of its body.
      error_code ignored;
      socket_.cancel(ignored);
      return;
    }
  }
}

void Connection::evict() {
  draining_ = true;
  budget_wait_.cancel();
  drain_deadline_.cancel();
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace nprh::http1
