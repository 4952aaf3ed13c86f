#pragma once
// A REST connection's byte stream: the accepted socket, or a TLS stream over it. It offers
// what the connection uses of a socket (asio's stream operations, close, cancel, available,
// shutdown), so that the connection's code is the same for both.

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>
#include <variant>

#include "net/tls_handshake.hpp"

namespace nprh::net {

class ConnectionStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Socket = boost::asio::ip::tcp::socket::lowest_layer_type;

  explicit ConnectionStream(boost::asio::ip::tcp::socket socket) : stream_(std::move(socket)) {}
  explicit ConnectionStream(TlsStream stream) : stream_(std::move(stream)) {}

  [[nodiscard]] executor_type get_executor() {
    return std::visit([](auto& stream) -> executor_type { return stream.get_executor(); }, stream_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& to) {
          std::visit([&](auto& stream) { stream.async_read_some(to, std::move(handler)); },
                     stream_);
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& from) {
          std::visit([&](auto& stream) { stream.async_write_some(from, std::move(handler)); },
                     stream_);
        },
        token, buffers);
  }

  void close(boost::system::error_code& error) { socket().close(error); }
  void cancel(boost::system::error_code& error) { socket().cancel(error); }
  void shutdown(Socket::shutdown_type what, boost::system::error_code& error) {
    socket().shutdown(what, error);
  }
  // Bytes that a read would take at once: the socket's, and with TLS what OpenSSL has
  // decrypted and not yet handed out.
  [[nodiscard]] std::size_t available(boost::system::error_code& error) {
    std::size_t pending = 0;
    if (auto* tls = std::get_if<TlsStream>(&stream_))
      pending = static_cast<std::size_t>(SSL_pending(tls->native_handle()));
    return pending + socket().available(error);
  }

 private:
  Socket& socket() {
    if (auto* tls = std::get_if<TlsStream>(&stream_)) return tls->lowest_layer();
    return std::get<boost::asio::ip::tcp::socket>(stream_);
  }

  std::variant<boost::asio::ip::tcp::socket, TlsStream> stream_;
};

}  // namespace nprh::net
