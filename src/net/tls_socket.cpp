#include "net/tls_socket.hpp"

#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>

#include "common/os_error.hpp"

namespace nprh::net {

TlsSocket::TlsSocket(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
  if (ssl_ == nullptr) return;
  // OpenSSL works the descriptor itself, which is non-blocking from its accept on.
  if (SSL_set_fd(ssl_, socket_.native_handle()) != 1) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  SSL_set_accept_state(ssl_);
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                         SSL_MODE_RELEASE_BUFFERS);
  // A peer that closes without close_notify ends the stream, as a plain one would; the
  // protocols on top frame their messages themselves.
  SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
}

TlsSocket::TlsSocket(TlsSocket&& other) noexcept
    : socket_(std::move(other.socket_)), ssl_(std::exchange(other.ssl_, nullptr)) {}

TlsSocket::~TlsSocket() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

TlsSocket::Step TlsSocket::step_of(int result, boost::system::error_code& error) {
  if (result > 0) return Step::done;
  if (ssl_ == nullptr) {
    error = boost::asio::error::no_memory;
    return Step::failed;
  }
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return Step::want_read;
    case SSL_ERROR_WANT_WRITE:
      return Step::want_write;
    case SSL_ERROR_ZERO_RETURN:
      error = boost::asio::error::eof;
      return Step::failed;
    case SSL_ERROR_SYSCALL: {
      const int error_number = errno;
      error = error_number != 0 ? system_error_code(error_number)
                                : boost::system::error_code(boost::asio::error::eof);
      ERR_clear_error();
      return Step::failed;
    }
    default: {
      const unsigned long code = ERR_get_error();
      ERR_clear_error();
      error =
          boost::system::error_code(static_cast<int>(code), boost::asio::error::get_ssl_category());
      if (!error) error = boost::asio::ssl::error::unspecified_system_error;
      return Step::failed;
    }
  }
}

int TlsSocket::handshake() {
  if (ssl_ == nullptr) return -1;
  ERR_clear_error();
  return SSL_do_handshake(ssl_);
}

int TlsSocket::read(void* data, std::size_t size, std::size_t& done) {
  if (ssl_ == nullptr) return -1;
  if (size == 0) return 1;
  ERR_clear_error();
  errno = 0;
  return SSL_read_ex(ssl_, data, size, &done);
}

int TlsSocket::write(const void* data, std::size_t size, std::size_t& done) {
  if (ssl_ == nullptr) return -1;
  if (size == 0) return 1;
  ERR_clear_error();
  errno = 0;
  return SSL_write_ex(ssl_, data, size, &done);
}

std::size_t TlsSocket::write_now(boost::asio::const_buffer bytes,
                                 boost::system::error_code& error) {
  std::size_t total = 0;
  const auto* data = static_cast<const unsigned char*>(bytes.data());
  while (total < bytes.size()) {
    std::size_t done = 0;
    const Step step = step_of(write(data + total, bytes.size() - total, done), error);
    if (step != Step::done) {
      if (step != Step::failed) error = {};
      return total;
    }
    total += done;
  }
  return total;
}

}  // namespace nprh::net
