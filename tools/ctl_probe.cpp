// The probe behind the wrong-mode hint: one HTTP/1.1 request on a fresh connection, and the
// first bytes of whatever comes back.
#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <string>

#include "ctl_call.hpp"

namespace nprh::ctl {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Enough for a status line's "HTTP/1." or an HTTP/2 frame header.
constexpr std::size_t kEnough = 9;

asio::awaitable<PeerProtocol> probe(const Address& address, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(address.host, std::to_string(address.port), kNoThrow);
  if (resolve_error) co_return PeerProtocol::unknown;

  beast::tcp_stream stream(executor);
  stream.expires_after(limit);
  auto [connect_error, endpoint] = co_await stream.async_connect(endpoints, kNoThrow);
  if (connect_error) co_return PeerProtocol::unknown;
  const std::string request =
      fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", address.text);
  auto [write_error, written] = co_await asio::async_write(stream, asio::buffer(request), kNoThrow);
  // A server that reads the first bytes of an HTTP/2 preface and closes may reset the
  // connection before the whole request is written: still an answer.
  bool closed =
      write_error == asio::error::connection_reset || write_error == asio::error::broken_pipe;
  if (write_error && !closed) co_return PeerProtocol::unknown;

  std::string received;
  std::array<char, 64> chunk{};
  while (!closed && received.size() < kEnough) {
    auto [read_error, read] = co_await stream.async_read_some(asio::buffer(chunk), kNoThrow);
    received.append(chunk.data(), read);
    if (read_error == asio::error::eof || read_error == asio::error::connection_reset) {
      closed = true;
    } else if (read_error) {
      break;  // the limit ran out: classify what there is
    }
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return classify_answer(received, closed);
}

}  // namespace

PeerProtocol probe_protocol(const Address& address, std::chrono::milliseconds limit) {
  asio::io_context io;
  PeerProtocol outcome = PeerProtocol::unknown;
  asio::co_spawn(io, probe(address, limit), [&](std::exception_ptr error, PeerProtocol peer) {
    if (!error) outcome = peer;
  });
  io.run();
  return outcome;
}

}  // namespace nprh::ctl
