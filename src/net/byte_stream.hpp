#pragma once
// What a connection's pump needs of its byte stream beyond asio's stream operations
// (async_read_some, and async_write on it): how to make it ready before the first byte (an
// encrypted stream's handshake), how to write what it takes at once without waiting, and how
// to close it whatever state it is in. Specialise ByteStream<S> for another stream type to
// pump it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>

namespace nprh::net {

template <class Stream>
struct ByteStream;

template <>
struct ByteStream<boost::asio::ip::tcp::socket> {
  using Socket = boost::asio::ip::tcp::socket;

  // Before the first read and write; false when the stream cannot be used. Writes that cannot
  // complete at once must not block the thread.
  static boost::asio::awaitable<bool> start(Socket& socket) {
    boost::system::error_code ignored;
    socket.non_blocking(true, ignored);
    co_return true;
  }

  // What the socket takes of `bytes` now (0 when its buffer is full); `error` only for a
  // failure of the connection.
  static std::size_t write_now(Socket& socket, boost::asio::const_buffer bytes,
                               boost::system::error_code& error) noexcept {
    const std::size_t written = socket.write_some(bytes, error);
    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again)
      error = {};
    return written;
  }

  static void close(Socket& socket) noexcept {
    boost::system::error_code ignored;
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

}  // namespace nprh::net
