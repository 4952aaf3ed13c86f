// The probes behind the wrong-mode hint: one HTTP/1.1 request on a fresh connection, and the
// first bytes of whatever comes back; and a TLS handshake that verifies nothing, to see whether
// a TLS server answers it.
#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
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

asio::awaitable<bool> probe_tls_server(const Address& address, std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(address.host, std::to_string(address.port), kNoThrow);
  if (resolve_error) co_return false;
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.set_verify_mode(asio::ssl::verify_none);
  beast::ssl_stream<beast::tcp_stream> stream(executor, context);
  // Either front end's protocol, so that the daemon's choice of it does not refuse the probe.
  static constexpr unsigned char kAlpn[] = "\x02h2\x08http/1.1";
  SSL_set_alpn_protos(stream.native_handle(), kAlpn, sizeof kAlpn - 1);
  auto& tcp_layer = beast::get_lowest_layer(stream);
  tcp_layer.expires_after(limit);
  auto [connect_error, endpoint] = co_await tcp_layer.async_connect(endpoints, kNoThrow);
  if (connect_error) co_return false;
  auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::client, kNoThrow);
  boost::system::error_code ignored;
  tcp_layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
  if (!error) co_return true;
  // OpenSSL numbers a received alert from SSL_AD_REASON_OFFSET on; a plaintext answer is a
  // record of no known version instead.
  co_return error.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(error.value())) >= SSL_AD_REASON_OFFSET;
}

}  // namespace

bool probe_tls(const Address& address, std::chrono::milliseconds limit) {
  asio::io_context io;
  bool answered = false;
  asio::co_spawn(io, probe_tls_server(address, limit), [&](std::exception_ptr error, bool tls) {
    if (!error) answered = tls;
  });
  io.run();
  return answered;
}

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
