#include "grpc/message_framing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace nprh {

std::size_t FirstMessage::append(std::string_view bytes) {
  std::size_t used = 0;
  if (state_ == State::prefix) {
    const std::size_t n = std::min(bytes.size(), sizeof prefix_ - prefix_bytes_);
    // One memcpy rather than copy_n: at -O3 GCC 12 unrolls copy_n's loop past the 5 bytes it
    // cannot prove prefix_bytes_ keeps to, and warns (-Wstringop-overflow) about the copies.
    // An empty view may have no data pointer, which memcpy must not be given.
    if (n != 0) std::memcpy(prefix_ + prefix_bytes_, bytes.data(), n);
    prefix_bytes_ += n;
    used = n;
    if (prefix_bytes_ < sizeof prefix_) return used;
    length_ = static_cast<std::uint32_t>(prefix_[1]) << 24 |
              static_cast<std::uint32_t>(prefix_[2]) << 16 |
              static_cast<std::uint32_t>(prefix_[3]) << 8 | static_cast<std::uint32_t>(prefix_[4]);
    if (prefix_[0] != 0) {
      state_ = State::compressed;
      return used;
    }
    if (length_ > kMaxRequestMessage) {
      state_ = State::too_large;
      return used;
    }
    state_ = length_ == 0 ? State::complete : State::body;
    return used;
  }
  if (state_ != State::body) return used;
  const std::size_t n = std::min(bytes.size() - used, length_ - message_.size());
  message_.append(bytes.data() + used, n);
  used += n;
  if (message_.size() == length_) state_ = State::complete;
  return used;
}

void FirstMessage::reserve() {
  if (state_ == State::body) message_.reserve(length_);
}

Status body_refusal(const FirstMessage& message) {
  switch (message.state()) {
    case FirstMessage::State::too_large:
      return Status{
          StatusCode::out_of_range,
          fmt::format("Error, message length too large: found {} bytes, the limit is: {} bytes",
                      message.length(), kMaxRequestMessage)};
    case FirstMessage::State::compressed:
      return Status{StatusCode::internal,
                    "protocol error: received message with compressed-flag but no "
                    "grpc-encoding was specified"};
    case FirstMessage::State::prefix:
    case FirstMessage::State::body:
    case FirstMessage::State::complete:
      break;
  }
  return Status{StatusCode::internal, "Missing request message."};
}

void append_framed_message(std::string& out, std::string_view message) {
  const auto n = static_cast<std::uint32_t>(message.size());
  const char prefix[5] = {0, static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
  out.reserve(out.size() + sizeof prefix + message.size());
  out.append(prefix, sizeof prefix);
  out.append(message);
}

}  // namespace nprh
