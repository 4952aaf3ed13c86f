#pragma once
// The keys that encrypt session tickets, one set for the whole process: every thread and every
// certificate set loaded since the start seal and open tickets with them, so a caller resumes
// whichever thread or set its next connection meets. The key in use is replaced every
// kRotation; the one before stays for opening tickets (which are then renewed), so a ticket
// lives at most twice that. Keys exist only in memory.

#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace nprh::tls {

inline constexpr std::chrono::hours kTicketKeyRotation{12};

class TicketKeys {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Key {
    std::array<unsigned char, 16> name;
    std::array<unsigned char, 32> cipher_key;  // AES-256-CBC
    std::array<unsigned char, 32> mac_key;     // HMAC-SHA256
  };

  // Throws std::runtime_error when the random generator fails.
  explicit TicketKeys(Clock clock = std::chrono::steady_clock::now);
  TicketKeys(const TicketKeys&) = delete;
  TicketKeys& operator=(const TicketKeys&) = delete;

  // The key that seals a new ticket, rotated first when it is due.
  [[nodiscard]] Key sealing_key();

  struct Found {
    Key key;
    bool renew;  // sealed with the previous key: the caller gets a ticket under the current
  };
  // The key a ticket names, if it is still kept.
  [[nodiscard]] std::optional<Found> opening_key(const unsigned char* name);

  // Makes `context` seal and open its tickets with these keys, which must outlive it.
  void install(SSL_CTX* context);

 private:
  void rotate_if_due();

  Clock clock_;
  std::mutex mutex_;
  Key current_;
  std::optional<Key> previous_;
  std::chrono::steady_clock::time_point current_since_;
};

}  // namespace nprh::tls
