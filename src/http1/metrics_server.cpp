#include "http1/metrics_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "common/version.hpp"
#include "http1/metrics_request.hpp"
#include "metrics/exposition.hpp"

namespace nprh::http1 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

struct Server {
  explicit Server(net::Listener listener_in, ShutdownToken shutdown_in)
      : listener(std::move(listener_in)), shutdown(std::move(shutdown_in)) {}

  net::Listener listener;
  const ShutdownToken shutdown;
  // Never fires: the listener serves until the process exits.
  const ShutdownToken never;
  std::size_t open = 0;  // on the server's executor only
};

awaitable<error_code> write(beast::tcp_stream& stream, Response& response, bool head) {
  response.prepare_payload();
  stream.expires_after(kMetricsIdleTimeout);
  error_code ec;
  if (head) {
    http::response_serializer<http::string_body> serializer(response);
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream, serializer, kAwait);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(stream, response, kAwait);
  }
  if (ec == http::error::end_of_stream) ec = {};
  co_return ec;
}

awaitable<void> serve(std::shared_ptr<Server> server, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  buffer.max_size(kRequestHeaderLimit);
  const auto scrape = [] { return metrics::render_current(kVersion); };
  for (;;) {
    MetricsParser parser;
    limit_metrics_parser(parser);
    stream.expires_after(kMetricsIdleTimeout);
    auto [read_error, ignored] = co_await http::async_read(stream, buffer, parser, kAwait);
    if (read_error) {
      if (auto response = metrics_parse_error_response(read_error)) {
        (void)co_await write(stream, *response, false);
      }
      break;
    }
    const auto& request = parser.get();
    Response response = metrics_response(request, server->shutdown.is_cancelled(), scrape);
    response.version(request.version());
    response.keep_alive(request.keep_alive());
    if (co_await write(stream, response, request.method() == http::verb::head)) break;
    if (!response.keep_alive()) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
  --server->open;
}

}  // namespace

void start_metrics_server(net::Listener listener, asio::io_context& context,
                          const ShutdownToken& shutdown_token) {
  auto server = std::make_shared<Server>(std::move(listener), shutdown_token);
  // Kept for the rest of the process, as the waits it leaves pending at exit are: reachable,
  // never torn down while a worker may still run it.
  static auto* const kept = new std::vector<std::shared_ptr<Server>>;
  kept->push_back(server);
  asio::co_spawn(
      context,
      [server, context = &context]() -> awaitable<void> {
        asio::io_context* const contexts[] = {context};
        (void)co_await server->listener.accept_until(
            server->never, contexts, [server](tcp::socket socket) {
              if (server->open >= kMetricsMaxConnections) {
                error_code ignored;
                socket.close(ignored);
                return;
              }
              ++server->open;
              asio::co_spawn(socket.get_executor(), serve(server, std::move(socket)),
                             asio::detached);
            });
      },
      asio::detached);
}

}  // namespace nprh::http1
