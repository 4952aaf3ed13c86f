/*
 * Finds the reason for a failed listen by repeating it on a throwaway socket and turning the
 * resulting errno into text.
 */
#include "grpc_bind_error.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "socket_address.hpp"

namespace nprh {
namespace {

// errno of binding and listening on `endpoint`, 0 when both succeed.
int probe_bind(const boost::asio::ip::tcp::endpoint& endpoint) {
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  const int on = 1;
  int error = 0;
  // The chain stops at the first failing call, so errno belongs to that call. listen() is part of
  // the probe because on Linux two SO_REUSEADDR sockets may both bind a port, the conflict showing
  // only when the second one listens.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
      ::listen(fd, 1) != 0) {
    // Saved before close(), which may overwrite errno.
    error = errno;
  }
  ::close(fd);
  return error;
}

}  // namespace

std::string describe_listen_failure(const boost::asio::ip::tcp::endpoint& endpoint) {
  const std::string address = format_endpoint(endpoint);
  if (const int error = probe_bind(endpoint); error != 0)
    return fmt::format("error binding to {}: {} (os error {})", address, std::strerror(error),
                       error);
  return fmt::format("the gRPC server could not listen on {}", address);
}

}  // namespace nprh
