// The least a Boost.Beast HTTP/1.1 server on Asio C++20 coroutines can do for the two
// read-only routes (beast_connection.hpp). Keep-alive connections, one io_context shared by one
// thread per usable processor.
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
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "beast_connection.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> accept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (error == asio::error::operation_aborted) co_return;
    if (error) continue;  // transient (e.g. EMFILE): keep serving
    asio::co_spawn(acceptor.get_executor(), bare::serve_http1(std::move(socket)), asio::detached);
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
