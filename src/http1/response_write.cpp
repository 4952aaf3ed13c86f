#include "http1/response_write.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <charconv>
#include <chrono>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>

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

std::string_view serialize_response(const Response& response, bool head, std::string& out) {
  const unsigned version = response.version();
  const unsigned code = response.result_int();
  const auto reason = response.reason().empty()
                          ? http::obsolete_reason(static_cast<http::status>(code))
                          : response.reason();
  out.assign("HTTP/");
  out.push_back(static_cast<char>('0' + version / 10));
  out.push_back('.');
  out.push_back(static_cast<char>('0' + version % 10));
  out.push_back(' ');
  out.push_back(static_cast<char>('0' + code / 100));
  out.push_back(static_cast<char>('0' + code / 10 % 10));
  out.push_back(static_cast<char>('0' + code % 10));
  out.push_back(' ');
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& field : response) {
    // The length is the body's, last, as Beast's prepare_payload sets it.
    if (field.name() == http::field::content_length) continue;
    const auto name = field.name_string();
    const auto value = field.value();
    out.append(name.data(), name.size());
    out.append(": ");
    out.append(value.data(), value.size());
    out.append("\r\n");
  }
  const bool bodiless = forbids_body(response.result());
  if (!bodiless) {
    char digits[std::numeric_limits<std::size_t>::digits10 + 1];
    const auto end =
        std::to_chars(std::begin(digits), std::end(digits), response.body().size()).ptr;
    out.append("Content-Length: ");
    out.append(digits, end);
    out.append("\r\n");
  }
  out.append("\r\n");
  if (head || bodiless) return {};
  return response.body();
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
