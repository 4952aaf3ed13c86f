// The room a call's message takes in the caller budget, from its prefix on: holding it,
// waiting for it in turn with the bytes kept back, and taking a stalled holder's hold back.
#include <algorithm>
#include <boost/asio/post.hpp>
#include <optional>
#include <utility>

#include "grpc/connection.hpp"

namespace nprh {

namespace asio = boost::asio;

// --- a call's message and its room in the budget --------------------------------------------

void GrpcConnection::read_message(GrpcStream& stream, std::string_view bytes) {
  FirstMessage& message = stream.message();
  std::string_view rest = bytes;
  while (!rest.empty() && (message.state() == FirstMessage::State::prefix ||
                           message.state() == FirstMessage::State::body)) {
    const bool had_prefix = message.state() != FirstMessage::State::prefix;
    rest.remove_prefix(message.append(rest));
    if (had_prefix) continue;
    if (message.state() == FirstMessage::State::too_large ||
        message.state() == FirstMessage::State::compressed) {
      stream.answer_status(body_refusal(message));
      break;
    }
    if (message.state() == FirstMessage::State::prefix) break;
    if (!hold_message(stream, rest)) {
      if (stream.phase() != GrpcStream::Phase::waiting) break;  // refused
      // Kept back, and not given back to the window, until there is room.
      stream.consume(bytes.size() - rest.size());
      return;
    }
  }
  stream.consume(bytes.size());
  // Only a message still arriving into its hold can stall.
  if (stream.holds_budget()) stream.progressed(reading_time());
  if (stream.phase() == GrpcStream::Phase::body && message.state() == FirstMessage::State::complete)
    start_call(stream);
}

bool GrpcConnection::hold_message(GrpcStream& stream, std::string_view rest) {
  const std::size_t bytes = stream.message().length();
  if (!waits(stream.method()) && rest.size() >= bytes) {
    // A query whose message came whole with its prefix is answered within this read: it is
    // never kept, and needs no room.
    stream.hold(CallerBudget::Hold());
    return true;
  }
  if (!stream.token_matches()) {
    auto hold = budget_->try_hold(bytes, false);
    if (!hold) {
      // A health call asks for no token: refused for want of room, never as a failed
      // authorization.
      stream.answer_status(
          is_health(stream.method())
              ? Status{StatusCode::resource_exhausted, "no room for the request message"}
              : Status{StatusCode::permission_denied, kWrongAuthorization});
      return false;
    }
    stream.hold(*std::move(hold));
  } else {
    // A caller with the token waits its turn: retried once its bytes are reserved.
    auto ticket = budget_->wait_for(bytes, [weak = weak_from_this(), id = stream.id()] {
      const auto self = weak.lock();
      if (!self) return;
      try {
        asio::post(self->executor_, [self, id] { self->retry_hold(id); });
      } catch (...) {
        // No memory for the task: the call waits on until its deadline, reset or the drain.
      }
    });
    auto hold = ticket.take();
    if (!hold) {
      stream.wait_for_room(std::move(ticket), rest);
      return false;
    }
    stream.hold(*std::move(hold));
  }
  stream.progressed(reading_time());
  arm_hold_check();
  return true;
}

void GrpcConnection::retry_hold(std::int32_t stream_id) {
  if (closed()) return;
  in_stream(stream_id, [&] {
    GrpcStream* stream = find(stream_id);
    if (stream == nullptr) return;
    const auto kept_back = stream->take_room();
    if (!kept_back) return;
    stream->progressed(reading_time());
    arm_hold_check();
    // The bytes kept back are owed already: they are read as if they arrived now.
    read_message(*stream, *kept_back);
    // The end of the stream may have come while it waited.
    if (stream->phase() == GrpcStream::Phase::body && stream->remote_closed())
      stream->answer_status(body_refusal(stream->message()));
  });
}

// --- the hold stall -------------------------------------------------------------------------

GrpcConnection::Duration GrpcConnection::reading_time() const noexcept {
  if (!reading_since_) return read_before_;
  return read_before_ + (std::chrono::steady_clock::now() - *reading_since_);
}

void GrpcConnection::arm_hold_check() {
  // While the connection is not read, nobody's hold stalls; reading again arms it anew.
  if (hold_check_armed_ || !reading_since_ || closed()) return;
  std::optional<Duration> first;
  const Duration now = reading_time();
  for (const auto& stream : streams_) {
    if (!stream->holds_budget()) continue;
    const Duration left = policy_.hold_stall - (now - stream->progress_at());
    if (!first || left < *first) first = left;
  }
  if (!first) return;
  hold_check_armed_ = true;
  hold_check_timer_.expires_after(std::max(*first, Duration::zero()));
  hold_check_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    self->hold_check_armed_ = false;
    if (error || self->closed()) return;
    self->guarded([&] {
      self->check_holds();
      self->write_pending();
    });
  });
}

void GrpcConnection::check_holds() {
  if (!reading_since_) return;
  const Duration now = reading_time();
  // The connection's window closed: the daemon holds every stream back, none is stalling.
  const bool connection_open = nghttp2_session_get_local_window_size(session_) > 0;
  for (const auto& stream : streams_) {
    if (!stream->holds_budget()) continue;
    if (!connection_open ||
        nghttp2_session_get_stream_local_window_size(session_, stream->id()) <= 0) {
      stream->progressed(now);
    } else if (now - stream->progress_at() >= policy_.hold_stall) {
      // Nothing of it ran: its caller may send it again.
      (void)stream->reset(NGHTTP2_REFUSED_STREAM);
    }
  }
  arm_hold_check();
}

}  // namespace nprh
