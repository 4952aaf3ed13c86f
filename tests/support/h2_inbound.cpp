/*
 * Cuts the server's byte stream into whole HTTP/2 frames before the client session sees them,
 * noting GOAWAY frames and, if the options ask for it, altering SETTINGS or dropping GOAWAY. Input
 * may be split anywhere: an unfinished frame waits in pending_ for later calls.
 */
#include "support/h2_inbound.hpp"

#include <cstddef>

namespace nprh::test {
namespace {

constexpr std::size_t kFrameHeader = 9;
constexpr std::uint8_t kSettings = 0x4;
constexpr std::uint8_t kGoaway = 0x7;
constexpr std::uint8_t kAck = 0x1;
constexpr std::uint16_t kMaxConcurrentStreams = 0x3;

std::uint32_t read_u32(const std::string& bytes, std::size_t at) {
  auto byte = [&](std::size_t i) {
    // Going through uint8_t first prevents sign extension where char is signed: 0xff must become
    // 255, not 0xffffffff.
    return static_cast<std::uint32_t>(std::uint8_t(bytes[at + i]));
  };
  return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

void write_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

}  // namespace

std::string InboundFrames::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::string complete;
  std::size_t at = 0;
  while (pending_.size() - at >= kFrameHeader) {
    // The length takes three bytes and the type follows, so the shift drops the type: 00 00 06 04
    // gives 6.
    const std::size_t length = read_u32(pending_, at) >> 8;
    if (pending_.size() - at < kFrameHeader + length) break;
    const auto type = static_cast<std::uint8_t>(pending_[at + 3]);
    const auto flags = static_cast<std::uint8_t>(pending_[at + 4]);
    const std::size_t payload = at + kFrameHeader;
    bool pass_on = true;
    if (type == kSettings && (flags & kAck) == 0 && options_.lift_stream_limit) {
      for (std::size_t entry = payload; entry + 6 <= payload + length; entry += 6) {
        const auto id = static_cast<std::uint16_t>(std::uint8_t(pending_[entry]) << 8 |
                                                   std::uint8_t(pending_[entry + 1]));
        // Overwrites the value in place, after the entry's two-byte identifier; the frame keeps
        // its length and is passed on below.
        if (id == kMaxConcurrentStreams) write_u32(pending_, entry + 2, 0x7fffffff);
      }
    } else if (type == kGoaway && length >= 8) {
      // The mask clears the reserved top bit of the 31-bit stream identifier.
      goaways_.push_back({static_cast<std::int32_t>(read_u32(pending_, payload) & 0x7fffffff),
                          read_u32(pending_, payload + 4),
                          pending_.substr(payload + 8, length - 8)});
      pass_on = !options_.withhold_goaway;
    }
    if (pass_on) complete.append(pending_, at, kFrameHeader + length);
    at += kFrameHeader + length;
  }
  pending_.erase(0, at);
  return complete;
}

}  // namespace nprh::test
