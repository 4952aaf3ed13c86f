#include "grpc/stream.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "grpc/call.hpp"

namespace nprh {

namespace {

// The operation a call is counted under; the health service's calls are not counted.
std::optional<metrics::Operation> operation_of(GrpcMethod method) noexcept {
  switch (method) {
    case GrpcMethod::can_take_job:
      return metrics::Operation::can_take_job;
    case GrpcMethod::launch_job:
      return metrics::Operation::launch_job;
    case GrpcMethod::job_status:
      return metrics::Operation::job_status;
    case GrpcMethod::forget_job:
      return metrics::Operation::forget_job;
    case GrpcMethod::health_check:
    case GrpcMethod::health_watch:
      return std::nullopt;
  }
  return metrics::Operation::other;
}

// Names are literals, and so are the values of literal_field: the session keeps pointers to
// them instead of copies. A field's value is copied when submitted.
nghttp2_nv make_field(std::string_view name, std::string_view value, std::uint8_t flags) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), flags};
}

nghttp2_nv field(std::string_view name, std::string_view value) {
  return make_field(name, value, NGHTTP2_NV_FLAG_NO_COPY_NAME);
}

nghttp2_nv literal_field(std::string_view name, std::string_view value) {
  return make_field(name, value, NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE);
}

}  // namespace

GrpcStream::GrpcStream(nghttp2_session* session, std::int32_t id,
                       const boost::asio::any_io_executor& executor)
    : session_(session), id_(id), deadline_(executor) {}

GrpcStream::~GrpcStream() {
  // Whatever closed it, what it still owes goes back to the connection's window here (the
  // stream's own window goes with the stream).
  if (owed_ > 0) (void)nghttp2_session_consume_connection(session_, owed_);
}

bool GrpcStream::remote_closed() const noexcept {
  return nghttp2_session_get_stream_remote_close(session_, id_) == 1;
}

void GrpcStream::begin_body(GrpcMethod method, bool token_matches) {
  method_ = method;
  counted_as_ = operation_of(method);
  token_matches_ = token_matches;
  phase_ = Phase::body;
}

bool GrpcStream::hold_head(CallerBudget& budget, bool authorized) {
  head_to_hold_ = false;
  // The stream's own state (this object, the session's record of it) counts with its list.
  static constexpr std::size_t kStreamStateBytes = sizeof(GrpcStream) + 512;
  return budget.hold_header(head_hold_, head_.kept_bytes() + kStreamStateBytes, authorized);
}

void GrpcStream::consume(std::size_t bytes) noexcept {
  bytes = std::min(bytes, owed_);
  if (bytes == 0) return;
  owed_ -= bytes;
  (void)nghttp2_session_consume(session_, id_, bytes);
}

void GrpcStream::hold(CallerBudget::Hold hold) {
  hold_ = std::move(hold);
  message_.reserve();
}

void GrpcStream::wait_for_room(CallerBudget::Ticket ticket, std::string_view rest) {
  ticket_ = std::move(ticket);
  kept_back_.assign(rest);
  phase_ = Phase::waiting;
}

std::optional<std::string> GrpcStream::take_room() {
  if (phase_ != Phase::waiting) return std::nullopt;
  auto granted = ticket_.take();
  if (!granted) return std::nullopt;
  ticket_ = CallerBudget::Ticket();
  phase_ = Phase::body;
  hold(*std::move(granted));
  return std::exchange(kept_back_, {});
}

bool GrpcStream::holds_budget() const noexcept {
  return phase_ == Phase::body && hold_ && message_.state() == FirstMessage::State::body &&
         message_.length() > 0;
}

void GrpcStream::set_deadline(std::chrono::nanoseconds timeout) {
  deadline_.expires_after(timeout);
  has_deadline_ = true;
}

bool GrpcStream::arm_deadline() noexcept {
  if (!has_deadline_ || deadline_armed_ || answered()) return false;
  deadline_armed_ = true;
  return true;
}

void GrpcStream::to_answered() noexcept {
  phase_ = Phase::answered;
  head_hold_ = CallerBudget::Hold();
  ticket_ = CallerBudget::Ticket();
  try {
    deadline_.cancel();
  } catch (...) {
    // A deadline that fires later finds the stream answered.
  }
}

void GrpcStream::answer_status(const Status& status, bool with_message,
                               bool accept_encoding_identity) {
  if (!answered() && counted_as_) timer_.count(*counted_as_, status.code);
  to_answered();
  refused_authorization_ = status.code == StatusCode::permission_denied;
  const std::string code = std::to_string(static_cast<int>(status.code));
  const std::string message = percent_encode_grpc_message(status.message);
  nghttp2_nv headers[5];
  std::size_t count = 0;
  headers[count++] = literal_field(":status", "200");
  headers[count++] = literal_field("content-type", "application/grpc");
  headers[count++] = field("grpc-status", code);
  if (with_message) headers[count++] = field("grpc-message", message);
  if (accept_encoding_identity)
    headers[count++] = literal_field("grpc-accept-encoding", "identity");
  if (nghttp2_submit_response(session_, id_, headers, count, nullptr) != 0)
    (void)reset(NGHTTP2_INTERNAL_ERROR);
}

void GrpcStream::start_response() {
  if (!answered() && counted_as_) timer_.count(*counted_as_, StatusCode::ok);
  to_answered();
  const nghttp2_nv headers[] = {
      literal_field(":status", "200"),
      literal_field("content-type", "application/grpc"),
      literal_field("grpc-accept-encoding", "identity"),
  };
  nghttp2_data_provider body{};
  body.source.ptr = this;
  body.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* data_flags, nghttp2_data_source* source,
                          void*) noexcept -> ssize_t {
    return static_cast<GrpcStream*>(source->ptr)->read_body(buf, length, data_flags);
  };
  if (nghttp2_submit_response(session_, id_, headers, std::size(headers), &body) != 0)
    (void)reset(NGHTTP2_INTERNAL_ERROR);
}

void GrpcStream::send_message(std::string_view message) {
  append_framed_message(body_, message);
  resume_body();
}

void GrpcStream::finish(Status status) {
  if (finishing_) return;
  finishing_ = true;
  final_status_ = std::move(status);
  resume_body();
}

void GrpcStream::resume_body() noexcept {
  if (!body_deferred_) return;
  body_deferred_ = false;
  (void)nghttp2_session_resume_data(session_, id_);
}

ssize_t GrpcStream::read_body(std::uint8_t* buf, std::size_t length, std::uint32_t* data_flags) {
  const std::size_t n = std::min(length, body_.size() - body_sent_);
  std::memcpy(buf, body_.data() + body_sent_, n);
  body_sent_ += n;
  if (body_sent_ == body_.size()) {
    body_.clear();
    body_sent_ = 0;
    if (!finishing_) {
      if (n > 0) return static_cast<ssize_t>(n);
      body_deferred_ = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    *data_flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    const std::string code = std::to_string(static_cast<int>(final_status_.code));
    const std::string message = percent_encode_grpc_message(final_status_.message);
    const nghttp2_nv trailers[] = {field("grpc-status", code), field("grpc-message", message)};
    // A failure here resets the stream (INTERNAL_ERROR).
    const std::size_t count = final_status_.code == StatusCode::ok ? 1 : 2;
    if (nghttp2_submit_trailer(session_, id_, trailers, count) != 0)
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  return static_cast<ssize_t>(n);
}

bool GrpcStream::reset(std::uint32_t error_code) noexcept {
  to_answered();
  hold_.reset();
  return nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id_, error_code) == 0;
}

}  // namespace nprh
