#include "tls/server_tls.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "log/log.hpp"

namespace nprh::tls {
namespace asio = boost::asio;

namespace {

// One key set for every context of the process, so that a rotation of the certificate keeps
// the tickets already given out. Never destroyed: contexts of connections still open at exit
// refer to it.
TicketKeys& process_ticket_keys() {
  static auto* keys = new TicketKeys();
  return *keys;
}

std::string described(const Credentials& credentials) {
  return fmt::format("certificate {}, valid until {}", credentials.subject,
                     credentials.valid_until);
}

}  // namespace

bool ServerTls::FileState::operator==(const FileState& b) const noexcept {
  const FileState& a = *this;
  return a.error == b.error && a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
         a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

Result<std::shared_ptr<ServerTls>> ServerTls::load(TlsFiles files, Application application) {
  // Looked at before the load, so that a change while it reads is seen by the first poll.
  const auto state = look(files);
  auto credentials = load_credentials(files, application, process_ticket_keys());
  if (!credentials) return std::move(credentials).error();
  return std::shared_ptr<ServerTls>(
      new ServerTls(std::move(files), application, std::move(credentials).value(), state));
}

ServerTls::ServerTls(TlsFiles files, Application application, Credentials credentials,
                     const FilesState& state)
    : files_(std::move(files)),
      application_(application),
      credentials_(std::move(credentials)),
      tried_(state) {}

std::shared_ptr<asio::ssl::context> ServerTls::context() const {
  const std::lock_guard lock(mutex_);
  return credentials_.context;
}

std::string ServerTls::start_line() const {
  const std::lock_guard lock(mutex_);
  return fmt::format("TLS on, {}{}", described(credentials_),
                     credentials_.client_certificates ? ", client certificates required" : "");
}

ServerTls::FilesState ServerTls::look(const TlsFiles& files) {
  FilesState state{};
  const std::array<const std::string*, 3> paths{&files.certificate, &files.private_key,
                                                files.client_ca ? &*files.client_ca : nullptr};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i] == nullptr) continue;
    struct stat info {};
    if (::stat(paths[i]->c_str(), &info) != 0) {
      state[i].error = errno;
      continue;
    }
    state[i] = {0, info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
  }
  return state;
}

void ServerTls::poll() {
  const auto now = look(files_);
  if (now == tried_) {
    pending_.reset();
    return;
  }
  if (!pending_ || !(*pending_ == now)) {
    pending_ = now;
    return;
  }
  pending_.reset();
  tried_ = now;
  auto loaded = load_credentials(files_, application_, process_ticket_keys());
  if (!loaded) {
    log::event(log::Level::warn, log::kTargetNet,
               fmt::format("TLS certificate not reloaded: {}; the previous one stays in use",
                           loaded.error().message));
    return;
  }
  const auto line = fmt::format("TLS certificate reloaded: {}, valid until {}",
                                loaded.value().subject, loaded.value().valid_until);
  {
    const std::lock_guard lock(mutex_);
    credentials_ = std::move(loaded).value();
  }
  log::event(log::Level::info, log::kTargetNet, line);
}

void ServerTls::watch(const asio::any_io_executor& executor, const ShutdownToken& shutdown_token) {
  asio::co_spawn(
      executor,
      [self = shared_from_this(), shutdown_token]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
          timer.expires_after(kPollInterval);
          const auto woken =
              co_await (timer.async_wait(kAwait) || shutdown_token.async_wait(kAwait));
          if (woken.index() == 1) co_return;
          self->poll();
        }
      },
      asio::detached);
}

}  // namespace nprh::tls
