// The least a Boost.Beast HTTP/1.1 server on Asio C++20 coroutines can do for the two
// read-only routes: GET /can-take-job answers `true`, any other two-segment GET answers 404
// "No such job"; nothing is checked. Keep-alive connections, one io_context run by one thread
// per usable processor, like the daemon's runtime.
//
// Usage: bare_beast_server <ipv4-address> <port>. Exits 0 on SIGTERM.
#include <sched.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

http::response<http::string_body> answer(const http::request<http::string_body>& request) {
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

asio::awaitable<void> serve(tcp::socket socket) {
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
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (error == asio::error::operation_aborted) co_return;
    if (error) continue;  // transient (e.g. EMFILE): keep serving
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: bare_beast_server <ipv4-address> <port>\n", stderr);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // One worker per processor the process may use, as the daemon counts them.
  cpu_set_t usable;
  CPU_ZERO(&usable);
  const unsigned threads =
      ::sched_getaffinity(0, sizeof usable, &usable) == 0 && CPU_COUNT(&usable) > 0
          ? static_cast<unsigned>(CPU_COUNT(&usable))
          : std::max(1u, std::thread::hardware_concurrency());
  asio::io_context runtime(static_cast<int>(threads));

  const tcp::endpoint endpoint(asio::ip::make_address(argv[1]),
                               static_cast<unsigned short>(std::stoi(argv[2])));
  tcp::acceptor acceptor(runtime);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(128);

  asio::signal_set termination(runtime, SIGTERM);
  termination.async_wait([&](boost::system::error_code, int) { runtime.stop(); });
  asio::co_spawn(runtime, accept(acceptor), asio::detached);
  std::printf("bare beast server listening on %s:%s\n", argv[1], argv[2]);
  std::fflush(stdout);

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&runtime] { runtime.run(); });
  runtime.run();
  for (auto& worker : workers) worker.join();
  return 0;
}
