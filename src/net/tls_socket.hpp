#pragma once
// A server's TLS connection straight on its socket: OpenSSL reads and writes the descriptor
// itself, and the asynchronous operations wait for the socket's readiness between its tries.
// Compared with a stream that keeps OpenSSL behind a pair of memory buffers, an idle
// connection holds no record buffers (OpenSSL releases them while nothing is pending), and a
// write can go out at once, without a completion of its own. Everything runs on the socket's
// executor; a read and a write may be under way at the same time, as on a socket.

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>

namespace nprh::net {

class TlsSocket {
 public:
  using executor_type = boost::asio::any_io_executor;
  using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;

  // The server's side of a connection whose handshake is still to come. Creating OpenSSL's
  // connection object may fail (memory): the handshake then fails.
  TlsSocket(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
  TlsSocket(TlsSocket&& other) noexcept;
  TlsSocket& operator=(TlsSocket&&) = delete;
  TlsSocket(const TlsSocket&) = delete;
  ~TlsSocket();

  [[nodiscard]] executor_type get_executor() { return socket_.get_executor(); }
  [[nodiscard]] lowest_layer_type& lowest_layer() { return socket_; }
  [[nodiscard]] SSL* native_handle() { return ssl_; }

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Operation<Handshake>{this, {}}, token, socket_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Operation<Read<MutableBuffers>>{this, {buffers}}, token, socket_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        Operation<Write<ConstBuffers>>{this, {buffers}}, token, socket_);
  }

  // What of `bytes` is encrypted and on the socket now, without waiting; `error` only for a
  // failure of the connection. A record the socket took only in part is finished by the next
  // write, which must begin with the bytes that were not counted here.
  std::size_t write_now(boost::asio::const_buffer bytes, boost::system::error_code& error);

 private:
  enum class Step { done, want_read, want_write, failed };

  // What one call's `result` means; `error` for a failure.
  Step step_of(int result, boost::system::error_code& error);
  int read(void* data, std::size_t size, std::size_t& done);
  int write(const void* data, std::size_t size, std::size_t& done);
  int handshake();

  struct Handshake {
    static bool wait_first(TlsSocket&) { return false; }
    int attempt(TlsSocket& socket, std::size_t&) { return socket.handshake(); }
  };
  template <class Buffers>
  struct Read {
    Buffers buffers;
    // With nothing buffered, the socket is waited for before OpenSSL reads: a read that finds
    // nothing would leave its record buffer allocated for as long as the connection idles.
    static bool wait_first(TlsSocket& socket) {
      return socket.ssl_ != nullptr && SSL_has_pending(socket.ssl_) == 0;
    }
    int attempt(TlsSocket& socket, std::size_t& done) {
      const boost::asio::mutable_buffer first = *boost::asio::buffer_sequence_begin(buffers);
      return socket.read(first.data(), first.size(), done);
    }
  };
  template <class Buffers>
  struct Write {
    Buffers buffers;
    static bool wait_first(TlsSocket&) { return false; }
    int attempt(TlsSocket& socket, std::size_t& done) {
      const auto begin = boost::asio::buffer_sequence_begin(buffers);
      const auto end = boost::asio::buffer_sequence_end(buffers);
      if (begin == end || std::next(begin) == end) {
        const boost::asio::const_buffer one = begin == end ? boost::asio::const_buffer() : *begin;
        return socket.write(one.data(), one.size(), done);
      }
      // Pieces (a header and its body) go out as one record; a retry copies the same bytes.
      std::array<unsigned char, 16 * 1024> joined;
      const std::size_t size = boost::asio::buffer_copy(boost::asio::buffer(joined), buffers);
      return socket.write(joined.data(), size, done);
    }
  };

  // One operation: a try of OpenSSL's call, a wait for the socket when it wants one, and the
  // next try. A result of the first try is handed over through a post, never inside the call
  // that started the operation.
  template <class Kind>
  struct Operation {
    TlsSocket* socket;
    Kind kind;
    bool started = false;
    bool waited = false;
    bool finished = false;
    boost::system::error_code result{};
    std::size_t done = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code waited_error = {}) {
      if (finished) return complete(self);
      if (waited_error) {
        result = waited_error;
        return complete(self);
      }
      if (!started) {
        started = true;
        if (Kind::wait_first(*socket)) {
          waited = true;
          socket->socket_.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(self));
          return;
        }
      }
      const Step step = socket->step_of(kind.attempt(*socket, done), result);
      if (step == Step::want_read || step == Step::want_write) {
        waited = true;
        socket->socket_.async_wait(step == Step::want_read
                                       ? boost::asio::ip::tcp::socket::wait_read
                                       : boost::asio::ip::tcp::socket::wait_write,
                                   std::move(self));
        return;
      }
      if (step == Step::failed) done = 0;
      finished = true;
      if (!waited) {
        boost::asio::post(socket->socket_.get_executor(), std::move(self));
        return;
      }
      complete(self);
    }

    template <class Self>
    void complete(Self& self) {
      if constexpr (std::is_same_v<Kind, Handshake>) {
        self.complete(result);
      } else {
        self.complete(result, done);
      }
    }
  };

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
};

}  // namespace nprh::net
