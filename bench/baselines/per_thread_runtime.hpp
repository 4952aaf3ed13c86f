#pragma once
// The runtime of the per-thread bare servers: one io_context per usable processor, each run by
// its own thread with its own SO_REUSEPORT acceptor on the one address, so that the kernel
// spreads the connections and a connection stays on the thread that accepted it from accept to
// close. SIGTERM stops every context; run_per_thread then returns 0.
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
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace bare {

namespace asio = boost::asio;
using asio::ip::tcp;

inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Processors the process may use (the bench pins the servers), at least 1.
inline unsigned usable_processors() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (::sched_getaffinity(0, sizeof usable, &usable) == 0 && CPU_COUNT(&usable) > 0)
    return static_cast<unsigned>(CPU_COUNT(&usable));
  return std::max(1u, std::thread::hardware_concurrency());
}

template <typename Serve>
asio::awaitable<void> accept(tcp::acceptor& acceptor, Serve serve) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (error == asio::error::operation_aborted) co_return;
    if (error) continue;  // transient (e.g. EMFILE): keep serving
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

// `serve(tcp::socket)` returns the awaitable that serves one connection on its thread. Prints
// "<name> listening on <address>:<port>" once every acceptor listens.
template <typename Serve>
int run_per_thread(const char* name, const char* address, const char* port, Serve serve) {
  std::signal(SIGPIPE, SIG_IGN);
  const tcp::endpoint endpoint(asio::ip::make_address(address),
                               static_cast<unsigned short>(std::stoi(port)));
  const unsigned threads = usable_processors();
  std::deque<asio::io_context> contexts;
  std::deque<tcp::acceptor> acceptors;
  for (unsigned i = 0; i < threads; ++i) {
    asio::io_context& context = contexts.emplace_back(1);
    tcp::acceptor& acceptor = acceptors.emplace_back(context);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    acceptor.bind(endpoint);
    acceptor.listen(128);
    asio::co_spawn(context, accept(acceptor, serve), asio::detached);
  }
  asio::signal_set termination(contexts.front(), SIGTERM);
  termination.async_wait([&](boost::system::error_code, int) {
    for (auto& context : contexts) context.stop();
  });
  std::printf("%s listening on %s:%s\n", name, address, port);
  std::fflush(stdout);

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i)
    workers.emplace_back([&context = contexts[i]] { context.run(); });
  contexts.front().run();
  for (auto& worker : workers) worker.join();
  return 0;
}

}  // namespace bare
