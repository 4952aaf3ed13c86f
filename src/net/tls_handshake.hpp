#pragma once
// The TLS handshake of an accepted connection, before the front end's connection exists, and
// the connection it then becomes. It holds the connection's seat like any connection that has
// not authorized, so the connection limit and its eviction apply to it; an eviction or the
// start of the drain closes it at once. Once the handshake has completed, the front end's
// connection is made over the stream, and the drain and eviction reach it through this one.
// A handshake not complete within its timeout (kHandshakeTimeout, counted from the accept)
// closes its connection. Each thread runs at most kHandshakesPerThread at once; later ones
// wait their turn in accept order. A peer that speaks no TLS (plaintext on the TLS port) is
// closed without an answer, as OpenSSL sends no alert for what is not a TLS record. A failed
// handshake sends the alert OpenSSL gives, and nothing is logged.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "net/connection_registry.hpp"
#include "net/listener.hpp"
#include "net/serve_connections.hpp"
#include "net/tls_socket.hpp"
#include "tls/server_tls.hpp"

namespace nprh::net {

using TlsStream = TlsSocket;

inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr std::size_t kHandshakesPerThread = 64;

// Makes the front end's connection over a stream whose handshake has completed, holding `seat`
// for its life; on the stream's executor. Its task runs inside the handshake's.
using OpenTlsConnection = std::function<OpenedConnection(
    TlsStream stream, std::shared_ptr<ConnectionRegistry::Seat> seat)>;

// The places for handshakes of each thread; only that thread touches its own.
class HandshakeGates {
 public:
  HandshakeGates(Listener::Contexts contexts, std::size_t per_thread);

  // Runs `start` once one of the context's places is free (at once if one is); the place is
  // held until release() on the same context.
  void acquire(boost::asio::io_context& context, std::function<void()> start);
  void release(boost::asio::io_context& context);

  // Handshakes running and waiting on `context`; for the tests.
  [[nodiscard]] std::size_t running(boost::asio::io_context& context);
  [[nodiscard]] std::size_t waiting(boost::asio::io_context& context);

 private:
  struct Gate {
    boost::asio::io_context* context;
    std::size_t running = 0;
    std::deque<std::function<void()>> waiting;
  };
  Gate& gate_of(boost::asio::io_context& context);

  const std::size_t per_thread_;
  std::vector<Gate> gates_;
};

struct HandshakeSettings {
  std::chrono::steady_clock::duration timeout = kHandshakeTimeout;
  std::size_t per_thread = kHandshakesPerThread;
};

// An OpenConnection for serve_connections that does the handshake with the context in use at
// accept time, then hands the stream to `open`. The gates live with the returned function.
[[nodiscard]] OpenConnection with_tls_handshake(std::shared_ptr<tls::ServerTls> tls,
                                                Listener::Contexts contexts, OpenTlsConnection open,
                                                HandshakeSettings settings = {});

// The same over given gates, which must outlive every handshake; for the tests.
[[nodiscard]] OpenConnection with_tls_handshake(std::shared_ptr<tls::ServerTls> tls,
                                                std::shared_ptr<HandshakeGates> gates,
                                                OpenTlsConnection open,
                                                std::chrono::steady_clock::duration timeout);

// serve_connections over plain sockets, or with `tls` over TLS streams once their handshake
// is done; `open` takes either kind of stream with the connection's seat.
template <class Open>
[[nodiscard]] boost::system::error_code serve_plain_or_tls(
    Listener listener, Listener::Contexts contexts, const ShutdownToken& shutdown_token,
    std::size_t connection_limit, std::shared_ptr<tls::ServerTls> tls, Open open) {
  if (tls) {
    return serve_connections(
        std::move(listener), contexts, shutdown_token, connection_limit,
        with_tls_handshake(
            std::move(tls), contexts,
            [open](TlsStream stream, std::shared_ptr<ConnectionRegistry::Seat> seat) {
              return open(std::move(stream), std::move(seat));
            }));
  }
  return serve_connections(
      std::move(listener), contexts, shutdown_token, connection_limit,
      [open](boost::asio::ip::tcp::socket socket, std::shared_ptr<ConnectionRegistry::Seat> seat) {
        return open(std::move(socket), std::move(seat));
      });
}

}  // namespace nprh::net
