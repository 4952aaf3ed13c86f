#pragma once
// A front end's TLS while it serves: the certificate set in use, and its rotation. The files
// are looked at every kPollInterval; a change (a file written in place or renamed over) is
// taken once the files have stayed as they are for one more look, so that a certificate and a
// key written one after the other are not loaded half-changed. A set that loads replaces the
// one in use for connections accepted from then on, with one INFO line "TLS certificate
// reloaded: <subject>, valid until <date>"; one that does not keeps the old one and logs one
// WARN line "TLS certificate not reloaded: <cause>; the previous one stays in use" (both of
// target ...::net), once for each state of the files. A change is therefore in use within
// 2 * kPollInterval and the load.

#include <sys/types.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/config.hpp"
#include "common/shutdown_token.hpp"
#include "common/status.hpp"
#include "tls/credentials.hpp"

namespace nprh::tls {

inline constexpr std::chrono::seconds kPollInterval{2};

class ServerTls : public std::enable_shared_from_this<ServerTls> {
 public:
  // The start-up's load; its failure's message is the cause for "TLS setup failed: <cause>".
  [[nodiscard]] static Result<std::shared_ptr<ServerTls>> load(TlsFiles files,
                                                               Application application);

  // The context for a connection accepted now; the connection keeps it for its life.
  [[nodiscard]] std::shared_ptr<boost::asio::ssl::context> context() const;

  // "TLS on, certificate <subject>, valid until <date>[, client certificates required]"
  [[nodiscard]] std::string start_line() const;

  // One look at the files, and a reload when they have changed and since stayed the same.
  void poll();

  // Polls every kPollInterval on `executor` until `shutdown_token` fires.
  void watch(const boost::asio::any_io_executor& executor, const ShutdownToken& shutdown_token);

 private:
  // What stat() says of one file, or the error it gave: a change of any of these is a change
  // of the file.
  struct FileState {
    int error = 0;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::timespec modified{};
    std::timespec changed{};
    bool operator==(const FileState& other) const noexcept;
  };
  using FilesState = std::array<FileState, 3>;  // certificate, key, client CA

  ServerTls(TlsFiles files, Application application, Credentials credentials,
            const FilesState& state);

  [[nodiscard]] static FilesState look(const TlsFiles& files);

  const TlsFiles files_;
  const Application application_;
  mutable std::mutex mutex_;
  Credentials credentials_;  // guarded by mutex_
  // Touched by poll() alone, which runs on one executor.
  FilesState tried_{};                 // the state last loaded, or last refused
  std::optional<FilesState> pending_;  // a changed state seen once, to be loaded if it stays
};

}  // namespace nprh::tls
