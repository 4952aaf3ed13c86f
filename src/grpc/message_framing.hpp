#pragma once
// The first length-prefixed message of a request body, gathered from DATA chunks as they
// arrive: a flag byte, a 4-byte big-endian length, then that many bytes. The length is judged
// from the prefix alone, before anything of the message is kept. Bytes after the first message
// are not kept. The answers a body can draw (too large, compressed, missing) and their texts
// are here too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/status.hpp"

namespace nprh {

inline constexpr std::size_t kMaxRequestMessage = 4 * 1024 * 1024;

class FirstMessage {
 public:
  enum class State {
    prefix,      // fewer than five bytes so far
    body,        // the prefix is known and acceptable; its bytes are arriving
    complete,    // message() holds the whole message
    too_large,   // the prefix announced more than kMaxRequestMessage bytes
    compressed,  // the prefix's flag is set, and no encoding is accepted
  };

  // Takes the next bytes of the body; returns how many it took. It stops right after the
  // prefix, so that the caller can judge the prefix before any of the message is kept, and
  // takes nothing once the state has left `prefix` and `body`.
  std::size_t append(std::string_view bytes);

  // Allocates room for the whole announced message at once (in `body`).
  void reserve();

  [[nodiscard]] State state() const noexcept { return state_; }
  // The announced length, from `body` on.
  [[nodiscard]] std::uint32_t length() const noexcept { return length_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] std::string take_message() noexcept { return std::move(message_); }

 private:
  State state_ = State::prefix;
  unsigned char prefix_[5] = {};
  std::size_t prefix_bytes_ = 0;
  std::uint32_t length_ = 0;
  std::string message_;
};

// The answer for a body that stopped in `state` (too large, compressed) or ended before a
// whole message (prefix, body).
[[nodiscard]] Status body_refusal(const FirstMessage& message);

// `message` framed as one uncompressed length-prefixed message, appended to `out`.
void append_framed_message(std::string& out, std::string_view message);

}  // namespace nprh
