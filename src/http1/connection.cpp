#include "http1/connection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "http1/auth.hpp"
#include "http1/handlers.hpp"
#include "http1/path.hpp"
#include "http1/response.hpp"
#include "http1/router.hpp"
#include "http1/transfer_coding.hpp"

namespace nprh::http1 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Request headers beyond this are answered with 431: the body has a limit of its own per
// route, and the header must have one so that a peer cannot make the daemon buffer forever.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// While a chunked body is read, Beast keeps a chunk line (size, extensions, its line end and
// the previous chunk's) in the read buffer until the line has ended, and the last chunk until
// its trailer has: bounding the buffer bounds them. Beast then fails with buffer_overflow.
constexpr std::size_t kChunkHeaderLimit = 16 * 1024;
constexpr std::string_view kChunkHeaderTooLong = "chunk header limit exceeded";
// The piece of a body read at once, whether it is kept or thrown away.
constexpr std::size_t kBodyChunk = 64 * 1024;
// After an answer that leaves request bytes unread, the connection is half-closed and those
// bytes are read and dropped for at most this long before the close: closing with unread
// input resets the connection, and the reset can destroy the answer before the peer reads it.
constexpr std::chrono::seconds kLingerTime{1};

using Parser = http::request_parser<http::buffer_body>;

bool expects_continue(const http::request_header<>& header) {
  const auto expect = header[http::field::expect];
  return header.version() >= 11 &&
         equals_ignoring_ascii_case(std::string_view(expect.data(), expect.size()), "100-continue");
}

// The body as the handlers see it: read on demand, straight from the connection.
class BodyReader final : public RequestBody {
 public:
  BodyReader(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, CallerBudget& budget,
             BudgetWait& budget_wait, Connection::Arrival& arrival, StallTimer& write_stall)
      : socket_(socket),
        buffer_(buffer),
        parser_(parser),
        budget_(budget),
        budget_wait_(budget_wait),
        arrival_(arrival),
        write_stall_(write_stall) {}

  awaitable<BodyRead> read_all(std::size_t limit, bool token_matches) override {
    if (parser_.is_done()) co_return std::string();
    const auto length = parser_.content_length();
    if (length && *length > limit) {
      failed_ = true;
      co_return BodyTooLarge{};
    }
    token_matches_ = token_matches;
    // The whole body is held at once when its length is known, else a piece at a time. One
    // byte more than the limit is room enough to see that it is exceeded.
    const std::size_t most = length ? static_cast<std::size_t>(*length) : limit + 1;
    if (!co_await hold(length ? most : std::min(most, kBodyChunk))) co_return refusal();
    if (!co_await send_continue()) {
      failed_ = true;
      co_return BodyBroken{"connection closed"};
    }
    std::string body;
    body.reserve(held_);
    while (!parser_.is_done()) {
      const std::size_t room = std::min(kBodyChunk, most - body.size());
      const std::size_t old_size = body.size();
      if (old_size + room > held_) {
        // Grows as the string would, but only once the budget has the room.
        const std::size_t capacity = std::min(most, std::max(old_size + room, 2 * held_));
        if (!co_await hold(capacity - held_)) co_return refusal();
        body.reserve(capacity);
      }
      body.resize(old_size + room);
      auto& target = parser_.get().body();
      target.data = body.data() + old_size;
      target.size = room;
      auto [ec, ignored] = co_await read_some_body(Reading::request);
      body.resize(old_size + room - target.size);
      if (ec && ec != http::error::need_buffer) {
        failed_ = true;
        co_return BodyBroken{ec == http::error::buffer_overflow ? std::string(kChunkHeaderTooLong)
                                                                : ec.message()};
      }
      if (body.size() > limit) {
        failed_ = true;
        co_return BodyTooLarge{};
      }
    }
    co_return body;
  }

  // Reads and drops what the handler left of the body, at most `limit` bytes of it. False if
  // the connection cannot carry another request afterwards.
  awaitable<bool> discard_rest(std::uint64_t limit) {
    if (failed_) co_return false;
    if (parser_.is_done()) co_return true;
    // The peer waits for our go-ahead and may never send the body: it cannot be skipped.
    if (expects_continue(parser_.get()) && !continue_sent_) co_return false;
    if (const auto length = parser_.content_length(); length && *length > limit) co_return false;
    std::string scratch(kBodyChunk, '\0');
    std::uint64_t dropped = 0;
    while (!parser_.is_done()) {
      auto& target = parser_.get().body();
      target.data = scratch.data();
      target.size = scratch.size();
      auto [ec, ignored] = co_await read_some_body(Reading::body_dropped);
      if (ec == http::error::buffer_overflow) chunk_header_too_long_ = true;
      if (ec && ec != http::error::need_buffer) co_return false;
      dropped += scratch.size() - target.size;
      if (dropped > limit) co_return false;
    }
    co_return true;
  }

  // A chunk line or trailer broke its bound while the body was dropped: the request gets the
  // HTTP layer's 400 rather than its handler's answer.
  [[nodiscard]] bool chunk_header_too_long() const noexcept { return chunk_header_too_long_; }

 private:
  using Reading = Connection::Arrival::Reading;

  // Reads into the body buffer that the caller has set. Beast asserts that the read buffer
  // never holds more than its bound: what arrived with the header may, so the bound starts
  // there and tightens to kChunkHeaderLimit as the parser consumes it.
  awaitable<std::tuple<error_code, std::size_t>> read_some_body(Reading reading) {
    if (arrival_.time_over) {
      if (reading == Reading::request) close_unanswered();
      co_return std::tuple(error_code(asio::error::operation_aborted), std::size_t{0});
    }
    if (parser_.chunked()) buffer_.max_size(std::max(kChunkHeaderLimit, buffer_.size()));
    arrival_.reading = reading;
    auto result = co_await http::async_read(socket_, buffer_, parser_, kAwait);
    arrival_.reading = Reading::nothing;
    co_return result;
  }

  // Adds `bytes` to what this request holds until it ends: a caller whose token does not
  // match only if the room is there now, one with the token once the room is there (the end
  // of the drain's grace ends that wait).
  awaitable<bool> hold(std::size_t bytes) {
    // Not a conditional expression: g++ 12 gets a co_await inside one wrong.
    std::optional<CallerBudget::Hold> hold;
    if (!token_matches_) {
      hold = budget_.try_hold(bytes, false);
    } else if (arrival_.time_over) {
      close_unanswered();
    } else {
      arrival_.reading = Reading::request;
      hold = co_await budget_wait_.hold(budget_, bytes);
      arrival_.reading = Reading::nothing;
    }
    if (!hold) co_return false;
    holds_.push_back(*std::move(hold));
    held_ += bytes;
    co_return true;
  }

  // The drain's grace ended between two reads of a request still arriving (while the go-ahead
  // was written): as if it had ended during a read, the request gets no answer.
  void close_unanswered() {
    error_code ignored;
    socket_.close(ignored);
  }

  // When hold() failed: for a caller with the token only a cancelled wait does that.
  BodyRead refusal() {
    failed_ = true;
    if (!token_matches_) return BudgetSpent{};
    return BodyBroken{"request cancelled"};
  }

  awaitable<bool> send_continue() {
    if (continue_sent_ || !expects_continue(parser_.get())) co_return true;
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    write_stall_.start();
    auto [ec, ignored] = co_await asio::async_write(socket_, asio::buffer(kContinue), kAwait);
    write_stall_.stop();
    co_return !ec;
  }

  tcp::socket& socket_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  CallerBudget& budget_;
  BudgetWait& budget_wait_;
  Connection::Arrival& arrival_;
  StallTimer& write_stall_;
  bool token_matches_ = false;
  // A few at most: a body of unknown length doubles what it holds each time.
  std::vector<CallerBudget::Hold> holds_;
  std::size_t held_ = 0;
  bool failed_ = false;
  bool continue_sent_ = false;
  bool chunk_header_too_long_ = false;
};

bool forbids_body(http::status status) {
  return http::to_status_class(status) == http::status_class::informational ||
         status == http::status::no_content || status == http::status::not_modified;
}

// Writes the answer; the error of a failed write. The caller decides about the connection.
awaitable<error_code> write_response(tcp::socket& socket, Response& response, bool head) {
  if (forbids_body(response.result())) {
    response.body().clear();
    response.content_length(boost::none);
  } else {
    response.prepare_payload();
  }
  error_code ec;
  if (head) {
    // The length of the body a GET would have had, without the body.
    http::response_serializer<http::string_body> serializer(response);
    std::tie(ec, std::ignore) = co_await http::async_write_header(socket, serializer, kAwait);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(socket, response, kAwait);
  }
  // Beast's way of saying "this answer ends the connection": not a failure to write.
  if (ec == http::error::end_of_stream) ec = {};
  co_return ec;
}

// The answer to a request header that could not be parsed; the connection closes after it.
Response header_error_response(const error_code& ec) {
  Response response =
      empty_response(ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                     : http::status::bad_request);
  response.keep_alive(false);
  return response;
}

// The answer to a request whose Transfer-Encoding leaves the end of its body unknown, or nullopt.
std::optional<http::status> transfer_coding_refusal(const Parser& parser) {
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

awaitable<void> linger_then_close(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto drop_input = [&socket]() -> awaitable<void> {
    std::string scratch(kBodyChunk, '\0');
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kAwait);
      if (ec) co_return;
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, kLingerTime);
  co_await (drop_input() || timer.async_wait(kAwait));
  socket.close(ignored);
}

}  // namespace

Connection::Connection(tcp::socket socket, std::shared_ptr<net::ConnectionRegistry::Seat> seat,
                       const StallLimits& limits)
    : executor_(socket.get_executor()),
      socket_(std::move(socket)),
      seat_(std::move(seat)),
      budget_wait_(executor_),
      drain_deadline_(executor_),
      write_stall_(executor_, limits.write) {
  // The timer does not call it once this connection is gone.
  write_stall_.on_stall([this] {
    error_code ignored;
    socket_.close(ignored);
  });
}

awaitable<error_code> Connection::write_answer(Response& response, bool head) {
  write_stall_.start();
  const error_code ec = co_await write_response(socket_, response, head);
  write_stall_.stop();
  co_return ec;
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
  drain_deadline_.expires_after(kArrivalGrace);
  drain_deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->arrival_time_over();
  });
}

void Connection::arrival_time_over() {
  arrival_.time_over = true;
  error_code ignored;
  switch (arrival_.reading) {
    case Arrival::Reading::nothing:
      return;
    case Arrival::Reading::request:
      // Closing ends the read or the wait in progress unanswered; later reads and writes fail
      // at once.
      socket_.close(ignored);
      budget_wait_.cancel();
      return;
    case Arrival::Reading::body_dropped:
      // The answer is decided: it goes out without the rest of its body.
      socket_.cancel(ignored);
      return;
  }
}

void Connection::evict() {
  draining_ = true;
  budget_wait_.cancel();
  drain_deadline_.cancel();
  error_code ignored;
  socket_.close(ignored);
}

awaitable<void> Connection::run(PaasResourceRunnerImpl service) {
  const auto budget = service.caller_budget();
  beast::flat_buffer& buffer = buffer_;
  bool linger = false;
  while (!draining_) {
    Parser parser;
    parser.header_limit(kHeaderLimit);
    // The launch route enforces its own limit, after its header checks; others discard.
    parser.body_limit(boost::none);
    // The header limit bounds what a header may need; a body's read tightens the bound.
    buffer.max_size(kHeaderLimit);

    waiting_for_request_ = true;
    arrival_.reading = Arrival::Reading::request;
    auto [read_error, ignored] = co_await http::async_read_header(socket_, buffer, parser, kAwait);
    arrival_.reading = Arrival::Reading::nothing;
    waiting_for_request_ = false;
    if (read_error) {
      if (is_header_error(read_error)) {
        Response response = header_error_response(read_error);
        (void)co_await write_answer(response, false);
        linger = true;
      }
      break;
    }

    const auto& request = parser.get();
    if (!seat_->authorized() && presents_token(request, service)) seat_->mark_authorized();
    if (const auto refusal = transfer_coding_refusal(parser)) {
      Response response = empty_response(*refusal);
      response.version(request.version());
      response.keep_alive(false);
      (void)co_await write_answer(response, false);
      linger = true;
      break;
    }
    const auto target = request.target();
    const auto path = target_path(std::string_view(target.data(), target.size()));
    const RouteLookup lookup = path ? match_route(request.method(), *path) : NoRoute{};

    BodyReader body(socket_, buffer, parser, *budget, budget_wait_, arrival_, write_stall_);
    Response response;
    bool head = false;
    if (const auto* match = std::get_if<RouteMatch>(&lookup)) {
      head = match->head;
      response = co_await handle_request(match->route, request, *path, body, service);
    } else if (const auto* not_allowed = std::get_if<MethodNotAllowed>(&lookup)) {
      response = empty_response(http::status::method_not_allowed);
      response.set(http::field::allow, not_allowed->allow);
    } else {
      response = empty_response(http::status::not_found);
    }

    // A refused launch body is dropped only up to the size a launch may have: past that, the
    // connection is closed rather than reading on for an answer that is already given.
    const bool is_launch = std::holds_alternative<RouteMatch>(lookup) &&
                           std::get<RouteMatch>(lookup).route == Route::launch_job;
    const bool body_consumed = co_await body.discard_rest(
        is_launch ? kLaunchBodyLimit : std::numeric_limits<std::uint64_t>::max());
    if (body.chunk_header_too_long()) response = empty_response(http::status::bad_request);
    const bool keep_alive = request.keep_alive() && body_consumed && !draining_;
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

}  // namespace nprh::http1
