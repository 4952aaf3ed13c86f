#pragma once
// What the header blocks of one connection decoded to over the last seconds: a block of a few
// bytes may reference large entries of the decoder's table, so what it costs to decode is
// what it decodes to, not what it weighs on the wire. Kept in one-second buckets, one more
// than the window has seconds, so that a sum over them covers at least the whole window.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace nprh {

class DecodedBytes {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kWindowSeconds = 10;

  explicit DecodedBytes(std::size_t limit) noexcept : limit_(limit) {}

  // Adds `bytes` decoded at `now`; true once more than the limit were decoded within the
  // window.
  bool add(std::size_t bytes, Clock::time_point now) noexcept {
    const auto second = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    Bucket& bucket = buckets_[static_cast<std::size_t>(second) % buckets_.size()];
    if (bucket.second != second) bucket = Bucket{second, 0};
    bucket.bytes += bytes;
    std::size_t total = 0;
    for (const Bucket& b : buckets_) {
      if (second - b.second < static_cast<std::int64_t>(buckets_.size())) total += b.bytes;
    }
    return total > limit_;
  }

 private:
  struct Bucket {
    std::int64_t second = -1;
    std::size_t bytes = 0;
  };
  const std::size_t limit_;
  std::array<Bucket, kWindowSeconds + 1> buckets_{};
};

}  // namespace nprh
