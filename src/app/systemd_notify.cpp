#include "app/systemd_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace nprh {
namespace {

// The notification protocol is one datagram per message to the AF_UNIX socket that
// NOTIFY_SOCKET names: a path, or an abstract name written with a leading '@'. Sent here
// rather than through libsystemd, which would load its compression and crypto libraries at
// every start for two datagrams. NOTIFY_SOCKET stays in the environment so that both
// notifications reach the service manager.
void notify(std::string_view message) noexcept {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  if (socket_name == nullptr) return;
  const std::string_view name(socket_name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const bool abstract = !name.empty() && name.front() == '@';
  // A path needs room for its terminating NUL; an abstract name does not have one.
  const std::size_t room = sizeof address.sun_path - (abstract ? 0 : 1);
  if (name.size() < 2 || (!abstract && name.front() != '/') || name.size() > room) return;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (abstract) address.sun_path[0] = '\0';
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  while (::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address), length) < 0 &&
         errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace

void notify_ready() noexcept {
  notify("READY=1");
}
void notify_stopping() noexcept {
  notify("STOPPING=1");
}

}  // namespace nprh
