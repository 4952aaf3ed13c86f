#pragma once
// A TLS stream for the connections' pump. Its writes always go through the stream's own
// asynchronous write: a write that encrypts and then finds the socket full could not hand back
// the rest it already encrypted, so nothing is written "at once". Closing closes the socket
// without a close_notify, as a plain connection closes without more.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "net/byte_stream.hpp"
#include "net/tls_handshake.hpp"

namespace nprh::net {

template <>
struct ByteStream<TlsStream> {
  // The handshake is done before the connection exists (net/tls_handshake), under the
  // handshake's own timeout and limits.
  static boost::asio::awaitable<bool> start(TlsStream& stream) {
    boost::system::error_code ignored;
    stream.lowest_layer().non_blocking(true, ignored);
    co_return true;
  }

  static std::size_t write_now(TlsStream&, boost::asio::const_buffer,
                               boost::system::error_code& error) noexcept {
    error = {};
    return 0;
  }

  static void close(TlsStream& stream) noexcept {
    boost::system::error_code ignored;
    stream.lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    stream.lowest_layer().close(ignored);
  }
};

}  // namespace nprh::net
