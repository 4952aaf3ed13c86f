#pragma once
// What the bare Beast servers do on one connection: GET /can-take-job answers `true`, any other
// two-segment GET answers 404 "No such job", anything else a bare 404; nothing is checked.
// Keep-alive until the peer closes or sends what does not parse.
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <string_view>

namespace bare {

namespace http = boost::beast::http;

inline http::response<http::string_body> answer(const http::request<http::string_body>& request) {
  http::response<http::string_body> response;
  response.version(request.version());
  response.keep_alive(request.keep_alive());
  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  if (request.method() == http::verb::get && path == "/can-take-job") {
    response.result(http::status::ok);
    response.set(http::field::content_type, "application/json");
    response.body() = "true";
  } else if (request.method() == http::verb::get && path.size() > 1 &&
             std::count(path.begin(), path.end(), '/') == 2 && path.back() != '/' &&
             path[1] != '/') {
    response.result(http::status::not_found);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "No such job";
  } else {
    response.result(http::status::not_found);
  }
  response.prepare_payload();
  return response;
}

inline boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket) {
  constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::string_body> request;
    auto [read_error, read] = co_await http::async_read(socket, buffer, request, use_tuple);
    if (read_error) break;  // peer closed or sent garbage: either way the connection is done
    http::response<http::string_body> response = answer(request);
    auto [write_error, written] = co_await http::async_write(socket, response, use_tuple);
    if (write_error || !response.keep_alive()) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace bare
