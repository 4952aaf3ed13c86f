#include "http1/body_reader.hpp"

#include <algorithm>
#include <boost/beast/http/error.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "common/ascii.hpp"

namespace nprh::http1 {

namespace http = boost::beast::http;
using boost::asio::awaitable;
using boost::system::error_code;

namespace {

// The piece of a body read at once, whether it is kept or thrown away.
constexpr std::size_t kBodyChunk = 64 * 1024;
constexpr std::string_view kChunkHeaderTooLong = "chunk header limit exceeded";

}  // namespace

bool expects_continue(const http::request_header<>& header) {
  const auto expect = header[http::field::expect];
  return header.version() >= 11 &&
         equals_ignoring_ascii_case(std::string_view(expect.data(), expect.size()), "100-continue");
}

awaitable<BodyRead> BodyReader::read_all(std::size_t limit, bool token_matches) {
  if (parser_.is_done()) co_return std::string();
  const auto length = parser_.content_length();
  if (length && *length > limit) {
    failed_ = true;
    co_return BodyTooLarge{};
  }
  token_matches_ = token_matches;
  // The whole body is held at once when its length is known, else a piece at a time. One
  // byte more than the limit is room enough to see that it is exceeded.
  const std::size_t most = length ? static_cast<std::size_t>(*length) : limit + 1;
  if (!co_await hold(length ? most : std::min(most, kBodyChunk))) co_return refusal();
  if (!co_await send_continue()) {
    failed_ = true;
    co_return BodyBroken{"connection closed"};
  }
  std::string body;
  body.reserve(held_);
  while (!parser_.is_done()) {
    const std::size_t room = std::min(kBodyChunk, most - body.size());
    const std::size_t old_size = body.size();
    if (old_size + room > held_) {
      // Grows as the string would, but only once the budget has the room.
      const std::size_t capacity = std::min(most, std::max(old_size + room, 2 * held_));
      if (!co_await hold(capacity - held_)) co_return refusal();
      body.reserve(capacity);
    }
    body.resize(old_size + room);
    auto& target = parser_.get().body();
    target.data = body.data() + old_size;
    target.size = room;
    const error_code ec =
        co_await transport_.read_body(parser_, BodyTransport::Reading::needed, held_ > 0);
    body.resize(old_size + room - target.size);
    if (ec && ec != http::error::need_buffer) {
      failed_ = true;
      co_return BodyBroken{ec == http::error::buffer_overflow ? std::string(kChunkHeaderTooLong)
                                                              : ec.message()};
    }
    if (body.size() > limit) {
      failed_ = true;
      co_return BodyTooLarge{};
    }
  }
  co_return body;
}

awaitable<bool> BodyReader::discard_rest(std::uint64_t limit) {
  if (failed_) co_return false;
  if (parser_.is_done()) co_return true;
  // The peer waits for our go-ahead and may never send the body: it cannot be skipped.
  if (expects_continue(parser_.get()) && !continue_sent_) co_return false;
  if (const auto length = parser_.content_length(); length && *length > limit) co_return false;
  std::string scratch(kBodyChunk, '\0');
  std::uint64_t dropped = 0;
  while (!parser_.is_done()) {
    auto& target = parser_.get().body();
    target.data = scratch.data();
    target.size = scratch.size();
    const error_code ec =
        co_await transport_.read_body(parser_, BodyTransport::Reading::dropped, false);
    if (ec == http::error::buffer_overflow) chunk_header_too_long_ = true;
    if (ec && ec != http::error::need_buffer) co_return false;
    dropped += scratch.size() - target.size;
    if (dropped > limit) co_return false;
  }
  co_return true;
}

// A caller whose token does not match gets the room only if it is there now, one with the
// token once it is its turn.
awaitable<bool> BodyReader::hold(std::size_t bytes) {
  // Not a conditional expression: g++ 12 gets a co_await inside one wrong.
  std::optional<CallerBudget::Hold> hold;
  if (token_matches_) {
    hold = co_await transport_.wait_for_room(bytes);
  } else {
    hold = budget_.try_hold(bytes, false);
  }
  if (!hold) co_return false;
  holds_.push_back(*std::move(hold));
  held_ += bytes;
  co_return true;
}

// When hold() failed: for a caller with the token only a connection that gave up does that.
BodyRead BodyReader::refusal() {
  failed_ = true;
  if (!token_matches_) return BudgetSpent{};
  return BodyBroken{"request cancelled"};
}

awaitable<bool> BodyReader::send_continue() {
  if (continue_sent_ || !expects_continue(parser_.get())) co_return true;
  continue_sent_ = true;
  co_return co_await transport_.write_continue();
}

}  // namespace nprh::http1
