#include "grpc/connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <cstring>
#include <exception>
#include <utility>

#include "grpc/health.hpp"
#include "grpc/session_callbacks.hpp"
#include "net/serve_connections.hpp"

namespace nprh {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::uint8_t, 8> kDrainPing = {'n', 'p', 'r', 'h', 'd', 'r', 'a', 'n'};

Status internal_error(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return Status{StatusCode::internal, e.what()};
  } catch (...) {
    return Status{StatusCode::internal, "unknown error"};
  }
}

struct OptionDeleter {
  void operator()(nghttp2_option* option) const { nghttp2_option_del(option); }
};

}  // namespace

GrpcConnection::GrpcConnection(Executor executor, PaasResourceRunnerImpl service,
                               std::shared_ptr<CallerBudget> budget,
                               std::shared_ptr<net::ConnectionRegistry::Seat> seat,
                               const GrpcConnectionPolicy& policy)
    : executor_(std::move(executor)),
      service_(std::move(service)),
      budget_(std::move(budget)),
      seat_(std::move(seat)),
      policy_(policy),
      decoded_(policy.header_decoding_limit),
      reading_since_(std::chrono::steady_clock::now()),
      hold_check_timer_(executor_),
      drain_ping_timer_(executor_),
      drain_start_timer_(executor_) {}

GrpcConnection::~GrpcConnection() {
  // Streams first: they give what they owe back to the session, whose data sources point to
  // them.
  streams_.clear();
  if (session_ != nullptr) nghttp2_session_del(session_);
}

bool GrpcConnection::start_session() {
  const nghttp2_session_callbacks* callbacks = grpc_session_callbacks();
  nghttp2_option* raw_option = nullptr;
  if (callbacks == nullptr || nghttp2_option_new(&raw_option) != 0) return false;
  const std::unique_ptr<nghttp2_option, OptionDeleter> option(raw_option);
  nghttp2_option_set_no_auto_window_update(raw_option, 1);
  nghttp2_option_set_no_closed_streams(raw_option, 1);
  nghttp2_option_set_max_outbound_ack(raw_option, policy_.max_outbound_ack);
  nghttp2_option_set_max_settings(raw_option, policy_.max_settings);
  nghttp2_option_set_stream_reset_rate_limit(raw_option, policy_.reset_burst, policy_.reset_rate);
  // Metadata values keep their blanks ("Bearer " is a malformed token, answered as such, not
  // a broken stream).
  nghttp2_option_set_no_rfc9113_leading_and_trailing_ws_validation(raw_option, 1);
  if (nghttp2_session_server_new2(&session_, callbacks, this, raw_option) != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, policy_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(policy_.stream_window)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
       static_cast<std::uint32_t>(RequestHead::kMaxHeaderListBytes)},
  };
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0 &&
         nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                               policy_.connection_window) == 0;
}

asio::awaitable<void> GrpcConnection::run() {
  auto self = shared_from_this();
  if (!start_session()) {
    close();
    co_return;
  }
  if (draining_) start_drain();
  co_await pump_->run(self);
}

// --- what the pump asks of the session ------------------------------------------------------

std::optional<std::size_t> GrpcConnection::take_input(std::span<const std::uint8_t> input) {
  const ssize_t taken = nghttp2_session_mem_recv(session_, input.data(), input.size());
  if (taken >= 0) return static_cast<std::size_t>(taken);
  // A failure of the connection itself leaves its task with the exception.
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  return std::nullopt;  // a protocol violation or a flood: nothing more to say
}

void GrpcConnection::input_taken() {
  hold_heads();
  arm_waiting_deadlines();
}

bool GrpcConnection::take_output(std::string& out, std::size_t limit) {
  while (out.size() < limit) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

bool GrpcConnection::output_queue_full() const {
  return nghttp2_session_get_outbound_queue_size(session_) >= policy_.outbound_queue_limit;
}

bool GrpcConnection::finished() const {
  return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
}

void GrpcConnection::reading_changed(bool reading) noexcept {
  const auto now = std::chrono::steady_clock::now();
  if (!reading && reading_since_) {
    read_before_ += now - *reading_since_;
    reading_since_.reset();
  } else if (reading && !reading_since_) {
    reading_since_ = now;
    guarded([this] { arm_hold_check(); });
  }
}

void GrpcConnection::transport_closed() noexcept {
  try {
    drain_ping_timer_.cancel();
    drain_start_timer_.cancel();
    hold_check_timer_.cancel();
    for (const auto& stream : streams_) stream->deadline().cancel();
  } catch (...) {
    // A timer that still fires finds the connection closed.
  }
}

void GrpcConnection::close() noexcept {
  pump_->close();
}

bool GrpcConnection::closed() const noexcept {
  return pump_->closed();
}

void GrpcConnection::write_pending() {
  pump_->write_pending();
}

// --- failures -------------------------------------------------------------------------------

bool GrpcConnection::fail_stream(std::int32_t stream_id, std::exception_ptr failure) noexcept {
  GrpcStream* stream = find(stream_id);
  const bool reset = stream != nullptr
                         ? stream->reset(NGHTTP2_INTERNAL_ERROR)
                         : nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id,
                                                     NGHTTP2_INTERNAL_ERROR) == 0;
  if (!reset) failure_ = std::move(failure);
  return reset;
}

// --- the session's events -------------------------------------------------------------------

GrpcStream* GrpcConnection::find(std::int32_t stream_id) {
  // The session keeps each stream's pointer with the stream: no lookup of its own per event.
  return static_cast<GrpcStream*>(nghttp2_session_get_stream_user_data(session_, stream_id));
}

void GrpcConnection::on_begin_request(std::int32_t stream_id) {
  auto stream = std::make_unique<GrpcStream>(session_, stream_id, executor_);
  GrpcStream* const made = stream.get();
  streams_.push_back(std::move(stream));
  (void)nghttp2_session_set_stream_user_data(session_, stream_id, made);
}

void GrpcConnection::on_header(std::int32_t stream_id, std::string_view name,
                               std::string_view value) {
  GrpcStream* stream = find(stream_id);
  if (stream == nullptr || stream->phase() != GrpcStream::Phase::head) return;
  stream->head().add(name, value);
  if (stream->head_to_hold()) heads_to_hold_.push_back(stream_id);
}

void GrpcConnection::hold_heads() {
  bool refused = false;
  for (const std::int32_t id : heads_to_hold_) {
    GrpcStream* stream = find(id);
    if (stream == nullptr) continue;
    const auto phase = stream->phase();
    // Answered within the read that brought it, or under way: it is let go at once.
    if (phase == GrpcStream::Phase::answered || phase == GrpcStream::Phase::running) continue;
    if (!stream->hold_head(*budget_, seat_->authorized())) {
      // Before its call starts: nothing of it ran, its caller may send it again.
      (void)stream->reset(NGHTTP2_REFUSED_STREAM);
      refused = true;
    }
  }
  heads_to_hold_.clear();
  if (refused) seat_->make_room();
}

void GrpcConnection::on_stream_frame(std::int32_t stream_id, bool request_head, bool end_stream) {
  GrpcStream* stream = find(stream_id);
  if (stream == nullptr) return;
  if (request_head) on_request_head(*stream);
  // A message still incomplete at the end is refused; one that waits for room is judged once
  // it has the room.
  if (end_stream && stream->phase() == GrpcStream::Phase::body)
    stream->answer_status(body_refusal(stream->message()));
}

void GrpcConnection::on_request_head(GrpcStream& stream) {
  const auto verdict = judge(stream.head());
  if (!verdict) {
    const HeadRefusal& refusal = verdict.error();
    stream.answer_status(refusal.status, refusal.with_message, refusal.accept_encoding_identity);
    return;
  }
  // The health service asks for no token: it is not looked at.
  const auto token =
      is_health(verdict.value()) ? std::nullopt : bearer_token(stream.head().metadata());
  const bool token_matches = token && service_.check_authorization(*token).ok();
  if (token_matches) seat_->mark_authorized();
  stream.begin_body(verdict.value(), token_matches);
  if (const auto timeout = stream.head().timeout()) {
    // Most calls are answered within the read that brought them: the timer is waited on only
    // for a call still unanswered when that read is done.
    stream.set_deadline(*timeout);
    deadlines_to_arm_.push_back(stream.id());
  }
}

void GrpcConnection::on_data(std::int32_t stream_id, std::string_view bytes) {
  GrpcStream* stream = find(stream_id);
  if (stream == nullptr) {
    // A stream that failed before it was made: nothing reads it.
    (void)nghttp2_session_consume(session_, stream_id, bytes.size());
    return;
  }
  stream->received(bytes.size());
  switch (stream->phase()) {
    case GrpcStream::Phase::waiting:
      stream->keep_back(bytes);  // owed until it has room
      return;
    case GrpcStream::Phase::body:
      read_message(*stream, bytes);
      return;
    default:
      // Not read: what follows the first message, or the rest of an answered call.
      stream->consume(bytes.size());
      return;
  }
}

void GrpcConnection::on_end_stream_sent(std::int32_t stream_id) noexcept {
  // Answered before the caller finished sending: the rest of its upload is not wanted.
  if (nghttp2_session_get_stream_remote_close(session_, stream_id) == 0)
    (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
}

void GrpcConnection::on_stream_closed(std::int32_t stream_id) noexcept {
  GrpcStream* const closed = find(stream_id);
  if (closed == nullptr) return;
  const bool refused = closed->refused_authorization();
  // The stream settles what it owes as it goes. A connection has a few streams open: the
  // search is shorter than a hash.
  const auto it = std::find_if(streams_.begin(), streams_.end(),
                               [closed](const auto& stream) { return stream.get() == closed; });
  if (it == streams_.end()) return;
  std::swap(*it, streams_.back());
  streams_.pop_back();
  std::erase_if(watches_, [stream_id](const Watch& watch) { return watch.stream_id == stream_id; });
  // Counted once the answer has gone, so that the GOAWAY follows it.
  if (refused && !seat_->authorized() && ++refusals_ == policy_.authorization_refusals)
    calm_down(metrics::CloseReason::authorization_failures);
}

void GrpcConnection::on_decoded(std::size_t bytes) noexcept {
  if (calmed_ || seat_->authorized()) return;
  if (decoded_.add(bytes, std::chrono::steady_clock::now()))
    calm_down(metrics::CloseReason::header_decoding);
}

void GrpcConnection::calm_down(metrics::CloseReason reason) noexcept {
  if (calmed_) return;
  calmed_ = true;
  metrics::count_close(reason);
  (void)nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
}

// --- a call's operation and answer ----------------------------------------------------------

void GrpcConnection::start_call(GrpcStream& stream) {
  stream.start_running();
  if (is_health(stream.method())) {
    start_health(stream);
    return;
  }
  if (!waits(stream.method())) {
    // Answered here and now; the answer goes out with the output of this read.
    CallReply reply;
    try {
      reply = run_query(service_, stream.method(), stream.message().message(),
                        stream.head().metadata(), stream.token_matches());
    } catch (...) {
      reply = CallReply{internal_error(std::current_exception()), std::nullopt};
    }
    answer(stream, reply);
    return;
  }
  arm_deadline(stream);
  // Its own task, so that calls run concurrently; on the connection's executor, so that the
  // answer needs no other thread.
  asio::co_spawn(
      executor_, run_launch(service_, stream.message().take_message(), stream.token_matches()),
      [self = shared_from_this(), id = stream.id()](std::exception_ptr failure, CallReply reply) {
        if (failure) reply = CallReply{internal_error(failure), std::nullopt};
        self->in_stream(id, [&] { self->on_call_done(id, reply); });
      });
}

void GrpcConnection::on_call_done(std::int32_t stream_id, const CallReply& reply) {
  if (closed()) return;
  GrpcStream* stream = find(stream_id);
  if (stream != nullptr && stream->phase() == GrpcStream::Phase::running) answer(*stream, reply);
}

void GrpcConnection::answer(GrpcStream& stream, const CallReply& reply) {
  if (!reply.message) {
    stream.answer_status(reply.status);
    return;
  }
  stream.start_response();
  stream.send_message(*reply.message);
  stream.finish();
}

void GrpcConnection::arm_deadline(GrpcStream& stream) {
  if (stream.arm_deadline()) wait_for_deadline(stream);
}

void GrpcConnection::wait_for_deadline(GrpcStream& stream) {
  stream.deadline().async_wait(
      [self = shared_from_this(), id = stream.id()](const boost::system::error_code& error) {
        if (!error) self->in_stream(id, [&] { self->on_deadline(id); });
      });
}

void GrpcConnection::arm_waiting_deadlines() {
  for (const std::int32_t id : deadlines_to_arm_) {
    if (GrpcStream* stream = find(id); stream != nullptr) arm_deadline(*stream);
  }
  deadlines_to_arm_.clear();
}

void GrpcConnection::on_deadline(std::int32_t stream_id) {
  if (closed()) return;
  GrpcStream* stream = find(stream_id);
  // An operation under way runs on; its answer finds the stream answered.
  if (stream != nullptr && !stream->answered())
    stream->answer_status(Status{StatusCode::deadline_exceeded, "Deadline Exceeded"});
  // A Watch has answered already and runs until its deadline ends it.
  else if (stream != nullptr && stream->method() == GrpcMethod::health_watch &&
           !stream->finishing())
    stream->finish(Status{StatusCode::deadline_exceeded, "Deadline Exceeded"});
}

// --- the drain ------------------------------------------------------------------------------

void GrpcConnection::begin_drain() {
  if (draining_ || closed()) return;
  draining_ = true;
  // Before its session exists, the connection drains as soon as it does.
  if (session_ != nullptr) start_drain();
}

void GrpcConnection::evict() {
  close();
}

void GrpcConnection::start_drain() {
  end_watches();
  (void)nghttp2_submit_shutdown_notice(session_);
  (void)nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, kDrainPing.data());
  drain_ping_timer_.expires_after(policy_.drain_ping_wait);
  drain_ping_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
    if (error || self->closed()) return;
    self->submit_final_goaway();
    self->guarded([&] { self->write_pending(); });
  });
  drain_start_timer_.expires_after(policy_.drain_start_wait);
  drain_start_timer_.async_wait(
      [self = shared_from_this()](const boost::system::error_code& error) {
        if (error || self->closed()) return;
        self->refuse_unstarted();
        self->guarded([&] { self->write_pending(); });
      });
  write_pending();
}

void GrpcConnection::on_ping_ack(const std::uint8_t* opaque) noexcept {
  if (draining_ && std::equal(kDrainPing.begin(), kDrainPing.end(), opaque)) submit_final_goaway();
}

void GrpcConnection::submit_final_goaway() {
  if (final_goaway_) return;
  final_goaway_ = true;
  try {
    drain_ping_timer_.cancel();
  } catch (...) {
    // Its expiry then finds the GOAWAY submitted.
  }
  (void)nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                              nullptr, 0);
}

void GrpcConnection::refuse_unstarted() {
  for (const auto& stream : streams_) {
    const auto phase = stream->phase();
    if (phase == GrpcStream::Phase::head || phase == GrpcStream::Phase::body ||
        phase == GrpcStream::Phase::waiting)
      (void)stream->reset(NGHTTP2_REFUSED_STREAM);
  }
}

}  // namespace nprh
