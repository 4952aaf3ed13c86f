#pragma once
// A TLS connection for the connections' pump: written at once as far as the socket takes
// the records, the rest through the asynchronous write. Closing closes the socket without a
// close_notify, as a plain connection closes without more.

#include <boost/asio/awaitable.hpp>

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

  static std::size_t write_now(TlsStream& stream, boost::asio::const_buffer bytes,
                               boost::system::error_code& error) noexcept {
    return stream.write_now(bytes, error);
  }

  static void close(TlsStream& stream) noexcept {
    boost::system::error_code ignored;
    stream.lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    stream.lowest_layer().close(ignored);
  }
};

}  // namespace nprh::net
