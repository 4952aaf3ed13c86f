#include "http1/response_write.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <string>
#include <tuple>

namespace nprh::http1 {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// How long the input is dropped after the half-close.
constexpr std::chrono::seconds kLingerTime{1};

bool forbids_body(http::status status) {
  return http::to_status_class(status) == http::status_class::informational ||
         status == http::status::no_content || status == http::status::not_modified;
}

}  // namespace

awaitable<error_code> write_response(net::ConnectionStream& socket, Response& response, bool head) {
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

Response header_error_response(const error_code& ec) {
  Response response =
      empty_response(ec == http::error::header_limit ? http::status::request_header_fields_too_large
                                                     : http::status::bad_request);
  response.keep_alive(false);
  return response;
}

awaitable<void> linger_then_close(net::ConnectionStream& socket) {
  using namespace asio::experimental::awaitable_operators;
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto drop_input = [&socket]() -> awaitable<void> {
    std::string scratch(64 * 1024, '\0');
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kAwait);
      if (ec) co_return;
    }
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, kLingerTime);
  co_await (drop_input() || timer.async_wait(kAwait));
  socket.close(ignored);
}

}  // namespace nprh::http1
