#pragma once
// Cuts the bytes a server sends into whole HTTP/2 frames before the client session sees them,
// records every GOAWAY, and on request edits what the session is told: a test may need to open
// more streams than the server allows, or streams after a GOAWAY, to see what the server does
// with them, and a stock client session refuses both. A partial frame is held back until the
// rest arrives.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nprh::test {

struct Goaway {
  std::int32_t last_stream_id = 0;
  std::uint32_t error_code = 0;
  std::string debug_data;
};

class InboundFrames {
 public:
  struct Options {
    // SETTINGS_MAX_CONCURRENT_STREAMS is passed on as 2^31-1.
    bool lift_stream_limit = false;
    // GOAWAY frames are recorded but not passed on.
    bool withhold_goaway = false;
  };

  explicit InboundFrames(Options options) : options_(options) {}

  // Takes the next bytes from the server; returns the bytes of the frames completed by them,
  // edited as the options say.
  [[nodiscard]] std::string feed(std::string_view bytes);

  [[nodiscard]] const std::vector<Goaway>& goaways() const { return goaways_; }

 private:
  Options options_;
  std::string pending_;
  std::vector<Goaway> goaways_;
};

}  // namespace nprh::test
