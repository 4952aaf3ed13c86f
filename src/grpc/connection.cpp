#include "grpc/connection.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "grpc/message_framing.hpp"
#include "grpc/request_head.hpp"
#include "net/serve_connections.hpp"

namespace nprh {

namespace asio = boost::asio;

namespace {

constexpr std::array<std::uint8_t, 8> kDrainPing = {'n', 'p', 'r', 'h', 'd', 'r', 'a', 'n'};

nghttp2_nv field(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

Status internal_error(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return Status{StatusCode::internal, e.what()};
  } catch (...) {
    return Status{StatusCode::internal, "unknown error"};
  }
}

}  // namespace

// One request stream, from its first header to its close.
struct GrpcStream {
  enum class Phase {
    head,      // header fields arriving
    body,      // the first message arriving
    running,   // its operation under way
    answered,  // the answer submitted (or the stream refused)
  };

  GrpcStream(std::int32_t id, const GrpcConnection::Executor& executor)
      : id(id), deadline(executor) {}

  const std::int32_t id;
  Phase phase = Phase::head;
  RequestHead head;
  std::optional<GrpcMethod> method;
  FirstMessage message;
  asio::steady_timer deadline;  // its expiry set from "grpc-timeout"; waited on only if needed
  bool has_deadline = false;
  bool deadline_armed = false;
  bool token_matches = false;
  std::optional<CallerBudget::Hold> hold;  // the first message's bytes, once held
  CallerBudget::Ticket ticket;             // its place in the queue for room, with the token
  bool waiting_for_budget = false;
  std::string held_back;  // body bytes that arrived while waiting, not yet given back
  std::string answer;     // the framed response message
  std::size_t answer_sent = 0;
};

// nghttp2's callbacks, each handing its event to the connection. None lets an exception
// into nghttp2's C frames: a failure of one stream resets that stream, and one of the
// connection ends the session, the exception then leaving the connection's task.
struct SessionCallbacks {
  static GrpcConnection& of(void* user_data) { return *static_cast<GrpcConnection*>(user_data); }

  // Runs `event` for stream `stream_id`; a failure resets the stream.
  template <class Event>
  static int for_stream(void* user_data, std::int32_t stream_id, Event&& event) noexcept {
    GrpcConnection& connection = of(user_data);
    try {
      event(connection);
      return 0;
    } catch (...) {
      return connection.fail_stream(stream_id, std::current_exception())
                 ? 0
                 : NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame,
                              void* user_data) noexcept {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    return for_stream(user_data, frame->hd.stream_id, [frame](GrpcConnection& connection) {
      connection.on_begin_request(frame->hd.stream_id);
    });
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
                       std::uint8_t, void* user_data) noexcept {
    // Request trailers carry nothing a call uses.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    return for_stream(user_data, frame->hd.stream_id, [&](GrpcConnection& connection) {
      GrpcStream* stream = connection.find(frame->hd.stream_id);
      if (stream == nullptr || stream->phase != GrpcStream::Phase::head) return;
      stream->head.add(std::string_view(reinterpret_cast<const char*>(name), name_length),
                       std::string_view(reinterpret_cast<const char*>(value), value_length));
    });
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) noexcept {
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        return for_stream(user_data, frame->hd.stream_id, [frame](GrpcConnection& connection) {
          GrpcStream* stream = connection.find(frame->hd.stream_id);
          if (stream == nullptr) return;
          if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
            connection.on_request_head(*stream);
          if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) connection.on_request_end(*stream);
        });
      case NGHTTP2_PING:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0)
          of(user_data).on_ping_ack(frame->ping.opaque_data);
        return 0;
      default:
        return 0;
    }
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                           const std::uint8_t* data, std::size_t size, void* user_data) noexcept {
    bool consumed = false;
    const int result = for_stream(user_data, stream_id, [&](GrpcConnection& connection) {
      GrpcStream* stream = connection.find(stream_id);
      if (stream == nullptr || stream->phase != GrpcStream::Phase::body) {
        // Not read: a refused call, or what follows the first message.
        consumed = true;
        connection.consume(stream_id, size);
        return;
      }
      connection.on_body_bytes(*stream,
                               std::string_view(reinterpret_cast<const char*>(data), size));
      consumed = true;
    });
    // A chunk whose stream failed on it is given back to the window, as the stream reads no more.
    if (!consumed) of(user_data).consume(stream_id, size);
    return result;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) noexcept {
    if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0)
      of(user_data).on_end_stream_sent(frame->hd.stream_id);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t,
                             void* user_data) noexcept {
    of(user_data).on_stream_closed(stream_id);
    return 0;
  }

  static ssize_t read_answer(nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buf,
                             std::size_t length, std::uint32_t* data_flags,
                             nghttp2_data_source* source, void*) noexcept {
    // nghttp2 resets the stream (INTERNAL_ERROR) on a temporal failure.
    auto& stream = *static_cast<GrpcStream*>(source->ptr);
    const std::size_t n = std::min(length, stream.answer.size() - stream.answer_sent);
    std::memcpy(buf, stream.answer.data() + stream.answer_sent, n);
    stream.answer_sent += n;
    if (stream.answer_sent == stream.answer.size()) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      const nghttp2_nv trailers[] = {field("grpc-status", "0")};
      if (nghttp2_submit_trailer(session, stream_id, trailers, 1) != 0)
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    return static_cast<ssize_t>(n);
  }

  static nghttp2_session_callbacks* make() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return nullptr;
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    return callbacks;
  }
};

namespace {

// Built once; sessions copy what they need of them.
const nghttp2_session_callbacks* session_callbacks() {
  static const nghttp2_session_callbacks* const callbacks = SessionCallbacks::make();
  return callbacks;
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
      drain_ping_timer_(executor_),
      drain_start_timer_(executor_) {}

GrpcConnection::~GrpcConnection() {
  // Streams first: they point into nothing of the session, but the session's data sources
  // point to them.
  streams_.clear();
  if (session_ != nullptr) nghttp2_session_del(session_);
}

bool GrpcConnection::start_session() {
  const nghttp2_session_callbacks* callbacks = session_callbacks();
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

std::optional<std::size_t> GrpcConnection::take_input(std::span<const std::uint8_t> input) {
  const ssize_t taken = nghttp2_session_mem_recv(session_, input.data(), input.size());
  if (taken >= 0) return static_cast<std::size_t>(taken);
  // A failure of the connection itself leaves its task with the exception.
  if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  return std::nullopt;  // a protocol violation or a flood: nothing more to say
}

void GrpcConnection::input_taken() {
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

void GrpcConnection::reading_changed(bool) noexcept {}

void GrpcConnection::transport_closed() noexcept {
  try {
    drain_ping_timer_.cancel();
    drain_start_timer_.cancel();
    for (auto& [id, stream] : streams_) stream->deadline.cancel();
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

bool GrpcConnection::fail_stream(std::int32_t stream_id, std::exception_ptr failure) noexcept {
  if (GrpcStream* stream = find(stream_id); stream != nullptr) {
    stream->phase = GrpcStream::Phase::answered;
    stream->waiting_for_budget = false;
    try {
      stream->deadline.cancel();
    } catch (...) {
      // A deadline that fires later finds the stream answered.
    }
  }
  if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR) ==
      0)
    return true;
  failure_ = std::move(failure);
  return false;
}

template <class Work>
void GrpcConnection::guarded(Work&& work) noexcept {
  try {
    work();
  } catch (...) {
    net::end_connection(*this, std::current_exception());
  }
}

template <class Work>
void GrpcConnection::in_stream(std::int32_t stream_id, Work&& work) noexcept {
  try {
    work();
  } catch (...) {
    if (!fail_stream(stream_id, std::current_exception()))
      net::end_connection(*this, std::exchange(failure_, nullptr));
  }
  guarded([this] { write_pending(); });
}

GrpcStream* GrpcConnection::find(std::int32_t stream_id) {
  const auto it = streams_.find(stream_id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void GrpcConnection::on_begin_request(std::int32_t stream_id) {
  if (budget_->exhausted()) {
    // Not taken: its fields and bytes find no stream and are dropped.
    (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  streams_.emplace(stream_id, std::make_unique<GrpcStream>(stream_id, executor_));
}

void GrpcConnection::on_request_head(GrpcStream& stream) {
  const auto verdict = judge(stream.head);
  if (!verdict) {
    const HeadRefusal& refusal = verdict.error();
    answer_status(stream, refusal.status, refusal.with_message, refusal.accept_encoding_identity);
    return;
  }
  stream.method = verdict.value();
  stream.phase = GrpcStream::Phase::body;
  const auto token = bearer_token(stream.head.metadata());
  stream.token_matches = token && service_.check_authorization(*token).ok();
  if (stream.token_matches) seat_->mark_authorized();
  if (const auto timeout = stream.head.timeout()) {
    // Most calls are answered within the read that brought them: the timer is waited on only
    // for a call still unanswered when that read is done.
    stream.deadline.expires_after(*timeout);
    stream.has_deadline = true;
    deadlines_to_arm_.push_back(stream.id);
  }
}

void GrpcConnection::arm_deadline(GrpcStream& stream) {
  if (!stream.has_deadline || stream.deadline_armed) return;
  stream.deadline_armed = true;
  stream.deadline.async_wait(
      [self = shared_from_this(), id = stream.id](const boost::system::error_code& error) {
        if (!error) self->in_stream(id, [&] { self->on_deadline(id); });
      });
}

void GrpcConnection::arm_waiting_deadlines() {
  for (const std::int32_t id : deadlines_to_arm_) {
    GrpcStream* stream = find(id);
    if (stream != nullptr && stream->phase != GrpcStream::Phase::answered) arm_deadline(*stream);
  }
  deadlines_to_arm_.clear();
}

void GrpcConnection::on_request_end(GrpcStream& stream) {
  if (stream.phase == GrpcStream::Phase::body && !stream.waiting_for_budget)
    answer_status(stream, body_refusal(stream.message));
}

bool GrpcConnection::stream_ended(const GrpcStream& stream) const {
  return nghttp2_session_get_stream_remote_close(session_, stream.id) == 1;
}

void GrpcConnection::on_body_bytes(GrpcStream& stream, std::string_view bytes) {
  if (stream.waiting_for_budget) {
    stream.held_back.append(bytes);
    return;
  }
  std::string_view rest = bytes;
  while (!rest.empty() && (stream.message.state() == FirstMessage::State::prefix ||
                           stream.message.state() == FirstMessage::State::body)) {
    const bool had_prefix = stream.message.state() != FirstMessage::State::prefix;
    rest.remove_prefix(stream.message.append(rest));
    if (had_prefix) continue;
    if (stream.message.state() == FirstMessage::State::too_large ||
        stream.message.state() == FirstMessage::State::compressed) {
      answer_status(stream, body_refusal(stream.message));
      break;
    }
    if (stream.message.state() == FirstMessage::State::prefix) break;
    if (!hold_message(stream)) {
      if (stream.phase != GrpcStream::Phase::body) break;  // refused
      // Kept back, and not given back to the window, until there is room.
      stream.waiting_for_budget = true;
      stream.held_back.assign(rest);
      consume(stream.id, bytes.size() - rest.size());
      return;
    }
  }
  consume(stream.id, bytes.size());
  if (stream.phase == GrpcStream::Phase::body &&
      stream.message.state() == FirstMessage::State::complete)
    start_call(stream);
}

bool GrpcConnection::hold_message(GrpcStream& stream) {
  const std::size_t bytes = stream.message.length();
  // A caller with the token waits its turn: retried once its bytes are reserved.
  std::optional<CallerBudget::Hold> hold;
  if (!stream.token_matches) {
    hold = budget_->try_hold(bytes, false);
  } else {
    if (!stream.waiting_for_budget) {
      stream.ticket = budget_->wait_for(bytes, [weak = weak_from_this(), id = stream.id] {
        if (auto self = weak.lock())
          asio::post(self->executor_, [self, id] { self->retry_hold(id); });
      });
    }
    hold = stream.ticket.take();
  }
  if (hold) {
    stream.hold = std::move(hold);
    stream.message.reserve();
    return true;
  }
  if (!stream.token_matches)
    answer_status(stream, Status{StatusCode::permission_denied, kWrongAuthorization});
  return false;
}

void GrpcConnection::retry_hold(std::int32_t stream_id) {
  if (closed()) return;
  in_stream(stream_id, [&] { retry_held_back(stream_id); });
}

void GrpcConnection::retry_held_back(std::int32_t stream_id) {
  GrpcStream* stream = find(stream_id);
  if (stream == nullptr || !stream->waiting_for_budget || stream->phase != GrpcStream::Phase::body)
    return;
  if (!hold_message(*stream)) return;
  stream->waiting_for_budget = false;
  const std::string held = std::move(stream->held_back);
  on_body_bytes(*stream, held);
  // The end of the stream may have come while it waited.
  if (stream->phase == GrpcStream::Phase::body && stream_ended(*stream))
    answer_status(*stream, body_refusal(stream->message));
}

void GrpcConnection::consume(std::int32_t stream_id, std::size_t size) {
  (void)nghttp2_session_consume(session_, stream_id, size);
}

void GrpcConnection::on_stream_closed(std::int32_t stream_id) {
  streams_.erase(stream_id);
}

void GrpcConnection::on_end_stream_sent(std::int32_t stream_id) {
  // Answered before the caller finished sending: the rest of its upload is not wanted.
  if (nghttp2_session_get_stream_remote_close(session_, stream_id) == 0)
    (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_NO_ERROR);
}

void GrpcConnection::start_call(GrpcStream& stream) {
  stream.phase = GrpcStream::Phase::running;
  if (!waits(*stream.method)) {
    // Answered here and now; the answer goes out with the output of this read.
    CallReply reply;
    try {
      reply = run_query(service_, *stream.method, stream.message.message(), stream.head.metadata(),
                        stream.token_matches);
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
      executor_, run_launch(service_, stream.message.take_message(), stream.token_matches),
      [self = shared_from_this(), id = stream.id](std::exception_ptr failure, CallReply reply) {
        if (failure) reply = CallReply{internal_error(failure), std::nullopt};
        self->in_stream(id, [&] { self->on_call_done(id, reply); });
      });
}

void GrpcConnection::on_call_done(std::int32_t stream_id, const CallReply& reply) {
  if (closed()) return;
  GrpcStream* stream = find(stream_id);
  if (stream == nullptr || stream->phase != GrpcStream::Phase::running) return;
  answer(*stream, reply);
}

void GrpcConnection::on_deadline(std::int32_t stream_id) {
  if (closed()) return;
  GrpcStream* stream = find(stream_id);
  if (stream == nullptr || stream->phase == GrpcStream::Phase::answered) return;
  // An operation under way runs on; its answer finds the stream answered.
  answer_status(*stream, Status{StatusCode::deadline_exceeded, "Deadline Exceeded"});
}

void GrpcConnection::answer(GrpcStream& stream, const CallReply& reply) {
  if (!reply.message) {
    answer_status(stream, reply.status);
    return;
  }
  stream.phase = GrpcStream::Phase::answered;
  stream.deadline.cancel();
  stream.answer = frame_message(*reply.message);
  const nghttp2_nv headers[] = {
      field(":status", "200"),
      field("content-type", "application/grpc"),
      field("grpc-accept-encoding", "identity"),
  };
  nghttp2_data_provider body{};
  body.source.ptr = &stream;
  body.read_callback = SessionCallbacks::read_answer;
  if (nghttp2_submit_response(session_, stream.id, headers, std::size(headers), &body) != 0)
    (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
}

void GrpcConnection::answer_status(GrpcStream& stream, const Status& status, bool with_message,
                                   bool accept_encoding_identity) {
  stream.phase = GrpcStream::Phase::answered;
  stream.deadline.cancel();
  const std::string code = std::to_string(static_cast<int>(status.code));
  const std::string message = percent_encode_grpc_message(status.message);
  nghttp2_nv headers[5];
  std::size_t count = 0;
  headers[count++] = field(":status", "200");
  headers[count++] = field("content-type", "application/grpc");
  headers[count++] = field("grpc-status", code);
  if (with_message) headers[count++] = field("grpc-message", message);
  if (accept_encoding_identity) headers[count++] = field("grpc-accept-encoding", "identity");
  if (nghttp2_submit_response(session_, stream.id, headers, count, nullptr) != 0)
    (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
}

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

void GrpcConnection::on_ping_ack(const std::uint8_t* opaque) {
  if (draining_ && std::equal(kDrainPing.begin(), kDrainPing.end(), opaque)) submit_final_goaway();
}

void GrpcConnection::submit_final_goaway() {
  if (final_goaway_) return;
  final_goaway_ = true;
  drain_ping_timer_.cancel();
  (void)nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                              nullptr, 0);
}

void GrpcConnection::refuse_unstarted() {
  for (auto& [id, stream] : streams_) {
    if (stream->phase != GrpcStream::Phase::head && stream->phase != GrpcStream::Phase::body)
      continue;
    stream->phase = GrpcStream::Phase::answered;
    stream->deadline.cancel();
    (void)nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
  }
}

}  // namespace nprh
