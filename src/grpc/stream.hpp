#pragma once
// One request stream of a gRPC connection, from its first header to its close: its phase and
// every change of it, what it owes the flow control, its place in the caller budget, its
// deadline, and its answer. The connection decides what happens to a call; the stream keeps
// its state consistent.
//
// Phases: head (header fields arriving), body (its first message arriving), waiting (the
// message's announced size waits for room in the budget; its bytes are kept back), running
// (its operation under way), answered (an answer submitted, or the stream refused or reset).
// Every phase but answered may end in answered; nothing leaves answered.
//
// Flow control: the session gives a byte back to the peer's windows only once the stream
// consumes it. Every DATA byte the stream receives is owed until consumed, and whatever is
// still owed when the stream goes (reset by its caller, its deadline, the drain, the
// connection's close) is given back to the connection's window there, in its destructor.
//
// Answers: trailers-only with a status, or response headers, any number of messages, and the
// trailers with status OK; messages may follow one another as they come.

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/status.hpp"
#include "grpc/message_framing.hpp"
#include "grpc/request_head.hpp"
#include "metrics/counts.hpp"
#include "service/caller_budget.hpp"

namespace nprh {

class GrpcStream {
 public:
  enum class Phase { head, body, waiting, running, answered };
  using Duration = std::chrono::steady_clock::duration;

  GrpcStream(nghttp2_session* session, std::int32_t id,
             const boost::asio::any_io_executor& executor);
  GrpcStream(const GrpcStream&) = delete;
  GrpcStream& operator=(const GrpcStream&) = delete;
  ~GrpcStream();

  [[nodiscard]] std::int32_t id() const noexcept { return id_; }
  [[nodiscard]] Phase phase() const noexcept { return phase_; }
  [[nodiscard]] bool answered() const noexcept { return phase_ == Phase::answered; }
  // Answered PERMISSION_DENIED.
  [[nodiscard]] bool refused_authorization() const noexcept { return refused_authorization_; }
  // The caller has sent all of its side.
  [[nodiscard]] bool remote_closed() const noexcept;

  // --- the head -------------------------------------------------------------------------
  [[nodiscard]] RequestHead& head() noexcept { return head_; }
  [[nodiscard]] const RequestHead& head() const noexcept { return head_; }
  // True once after the head grew since it was last held: its hold is to grow with it.
  [[nodiscard]] bool head_to_hold() noexcept { return !std::exchange(head_to_hold_, true); }
  // Holds what the head keeps, and the stream's own state, until the stream is answered; false
  // when it found no room.
  [[nodiscard]] bool hold_head(CallerBudget& budget, bool authorized);
  // head -> body, with what the header block decided.
  void begin_body(GrpcMethod method, bool token_matches);
  [[nodiscard]] GrpcMethod method() const noexcept { return method_; }
  [[nodiscard]] bool token_matches() const noexcept { return token_matches_; }

  // --- the message and the flow control -------------------------------------------------
  [[nodiscard]] FirstMessage& message() noexcept { return message_; }
  // DATA bytes handed to the stream: owed until consumed.
  void received(std::size_t bytes) noexcept { owed_ += bytes; }
  // Gives `bytes` of what is owed back to the peer's windows.
  void consume(std::size_t bytes) noexcept;
  [[nodiscard]] std::size_t owed() const noexcept { return owed_; }

  // --- the budget -----------------------------------------------------------------------
  // The message's bytes are held: it may be kept (body).
  void hold(CallerBudget::Hold hold);
  // body -> waiting: `ticket` is its place in the queue, `rest` the bytes after the prefix
  // that arrived with it; more may follow while it waits (keep_back).
  void wait_for_room(CallerBudget::Ticket ticket, std::string_view rest);
  void keep_back(std::string_view bytes) { kept_back_.append(bytes); }
  // waiting -> body once the ticket's bytes are reserved; returns the bytes kept back, now to
  // be read. Nothing while it still waits.
  [[nodiscard]] std::optional<std::string> take_room();
  // Holds budget for a message still arriving (not an empty one).
  [[nodiscard]] bool holds_budget() const noexcept;
  // When its message last made progress, on the connection's reading clock.
  void progressed(Duration reading_time) noexcept { progress_at_ = reading_time; }
  [[nodiscard]] Duration progress_at() const noexcept { return progress_at_; }

  // --- the call -------------------------------------------------------------------------
  // body -> running; the message is complete.
  void start_running() noexcept { phase_ = Phase::running; }
  // From "grpc-timeout", set in the head; waited on only once arm_deadline() is called.
  [[nodiscard]] boost::asio::steady_timer& deadline() noexcept { return deadline_; }
  [[nodiscard]] bool has_deadline() const noexcept { return has_deadline_; }
  void set_deadline(std::chrono::nanoseconds timeout);
  // True the first time only: the caller then waits on deadline().
  [[nodiscard]] bool arm_deadline() noexcept;

  // --- answers (each -> answered) -------------------------------------------------------
  // Trailers-only; the stream is reset when the session cannot take it.
  void answer_status(const Status& status, bool with_message = true,
                     bool accept_encoding_identity = false);
  // Response headers; the messages and the trailers follow through send_message and finish.
  void start_response();
  void send_message(std::string_view message);
  // The trailers once every message has gone: status OK, or `status` with its message (a
  // server-streaming call that ends in an error). Once only; later calls change nothing.
  void finish(Status status = Status{StatusCode::ok, {}});
  [[nodiscard]] bool finishing() const noexcept { return finishing_; }
  // RST_STREAM with `error_code`, its budget given back at once; false when the session could
  // not take it.
  bool reset(std::uint32_t error_code) noexcept;

 private:
  // The session's data source: the messages queued so far, then the trailers.
  ssize_t read_body(std::uint8_t* buf, std::size_t length, std::uint32_t* data_flags);
  void to_answered() noexcept;
  void resume_body() noexcept;

  nghttp2_session* const session_;
  const std::int32_t id_;
  Phase phase_ = Phase::head;
  RequestHead head_;
  CallerBudget::Hold head_hold_;
  bool head_to_hold_ = false;  // listed to be held after the read
  GrpcMethod method_ = GrpcMethod::can_take_job;
  bool token_matches_ = false;
  bool refused_authorization_ = false;
  FirstMessage message_;
  std::size_t owed_ = 0;  // received, not yet consumed

  std::optional<CallerBudget::Hold> hold_;
  CallerBudget::Ticket ticket_;
  std::string kept_back_;  // body bytes that arrived while waiting, owed
  Duration progress_at_{};

  boost::asio::steady_timer deadline_;
  bool has_deadline_ = false;
  bool deadline_armed_ = false;

  std::string body_;  // framed messages not yet handed to the session
  std::size_t body_sent_ = 0;
  bool body_deferred_ = false;  // the session waits for resume_body()
  bool finishing_ = false;
  Status final_status_{StatusCode::ok, {}};

  // Counted when answered: under "other" until the head names an operation.
  metrics::CallTimer timer_;
  std::optional<metrics::Operation> counted_as_ = metrics::Operation::other;
};

}  // namespace nprh
