#pragma once
// One HTTP/2 connection of the gRPC front end: an nghttp2 server session that its pump
// (net/transport_pump) feeds with the stream's reads and drains into its writes; each request
// stream is a GrpcStream (grpc/stream), and the bounds and waits below are
// GrpcConnectionPolicy's. What the connection itself does is dispatch calls and drain. The
// session is not thread-safe: everything of the connection, each call's operation included,
// runs on the stream's executor, one of the runtime's contexts, which one thread runs; an
// operation that waits elsewhere (the blocking pool) resumes there before it answers. The
// connection lives until its stream has closed and the last of its operations has ended.
//
// Settings: at most 100 concurrent streams, header lists of at most 16 KiB (counted here, as
// nghttp2 does not bound what it receives), flow control by hand from windows of 64 KiB per
// stream and 1 MiB per connection, nghttp2's bounds on resets, queued acknowledgements and
// settings. The daemon sends no pings of its own but the one of the drain. While its output
// is backed up the connection reads nothing more, and a peer that leaves it unread for 10 s is
// disconnected.
//
// Budgets: the header list of a stream not yet answered is held from the caller budget once
// the read that brought it is done (a call answered within it holds nothing): from the budget
// of callers without the token while the connection has never authorized, where a stream
// that finds no room is refused (REFUSED_STREAM) and the connection accepted earliest among
// those that have never authorized is closed; counted, never refused, once it has. A
// message's announced size is held from the caller budget before any of it is kept, and its bytes
// are given back to the peer's window only once held. A caller whose token does not match and finds
// no room is answered PERMISSION_DENIED at once; one with the token waits its turn, its window
// closed, until there is room. A message that needs no room (an empty one) never waits. A message
// that holds room and of which nothing arrives for 10 s while the connection is read and its window
// is open loses its hold: its stream is reset with REFUSED_STREAM (nothing of it ran; its caller
// may send it again).
//
// Drain: a shutdown notice and a PING; on its acknowledgement, or after a second, the final
// GOAWAY with the last stream taken. Streams whose operation has not started 5 s into the
// drain are refused (REFUSED_STREAM); operations that have started run to their end and are
// answered. The connection closes once nothing is left to answer.
//
// A stream whose token matches marks the connection's seat as authorized; evict() closes the
// connection at once, whatever it is doing (its operations under way still run to their end).
// A connection that has never authorized is closed (GOAWAY ENHANCE_YOUR_CALM) once its 16th
// answer refusing authorization has gone, or once its header blocks decoded to more than
// 1 MiB within 10 s. The decoder's table stays at its default 4,096 bytes.

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grpc/call.hpp"
#include "grpc/connection_policy.hpp"
#include "grpc/decoded_bytes.hpp"
#include "grpc/stream.hpp"
#include "metrics/counts.hpp"
#include "net/connection_registry.hpp"
#include "net/serve_connections.hpp"
#include "net/transport_pump.hpp"
#include "service/caller_budget.hpp"
#include "service/service.hpp"

namespace nprh {

class GrpcConnection final : public net::ManagedConnection,
                             private net::PumpedProtocol,
                             public std::enable_shared_from_this<GrpcConnection> {
 public:
  using Executor = boost::asio::any_io_executor;

  // `stream` is any byte stream net::make_pump takes; `seat` is held for as long as the
  // connection lives.
  template <class Stream>
  GrpcConnection(Stream stream, PaasResourceRunnerImpl service,
                 std::shared_ptr<CallerBudget> budget,
                 std::shared_ptr<net::ConnectionRegistry::Seat> seat,
                 const GrpcConnectionPolicy& policy = {})
      : GrpcConnection(stream.get_executor(), std::move(service), std::move(budget),
                       std::move(seat), policy) {
    pump_ = net::make_pump(std::move(stream), static_cast<net::PumpedProtocol&>(*this),
                           policy_.pump_limits());
  }
  GrpcConnection(const GrpcConnection&) = delete;
  GrpcConnection& operator=(const GrpcConnection&) = delete;
  ~GrpcConnection();

  [[nodiscard]] boost::asio::any_io_executor executor() const override { return executor_; }

  // Serves until the peer goes or the session is done. Spawn it on executor().
  boost::asio::awaitable<void> run();

  // Starts the graceful close. On executor().
  void begin_drain() override;
  // On executor().
  void evict() override;

 private:
  using Duration = std::chrono::steady_clock::duration;

  // The session's callbacks reach the connection through these.
  friend struct SessionCallbacks;

  GrpcConnection(Executor executor, PaasResourceRunnerImpl service,
                 std::shared_ptr<CallerBudget> budget,
                 std::shared_ptr<net::ConnectionRegistry::Seat> seat,
                 const GrpcConnectionPolicy& policy);

  bool start_session();

  // What the pump asks of the session.
  std::optional<std::size_t> take_input(std::span<const std::uint8_t> input) override;
  void input_taken() override;
  bool take_output(std::string& out, std::size_t limit) override;
  [[nodiscard]] bool output_queue_full() const override;
  [[nodiscard]] bool finished() const override;
  void reading_changed(bool reading) noexcept override;
  void transport_closed() noexcept override;

  void close() noexcept;
  [[nodiscard]] bool closed() const noexcept;
  // Writes what the session has to send now, unless a write is under way.
  void write_pending();

  // Resets the stream whose work failed (INTERNAL_ERROR); false when even that fails, the
  // failure then kept as the connection's.
  bool fail_stream(std::int32_t stream_id, std::exception_ptr failure) noexcept;
  // Runs `work`; a failure ends the connection.
  template <class Work>
  void guarded(Work&& work) noexcept;
  // Runs `work` of one stream outside a read, then writes what it submitted; a failure resets
  // the stream.
  template <class Work>
  void in_stream(std::int32_t stream_id, Work&& work) noexcept;

  // --- the session's events ---------------------------------------------------------------
  GrpcStream* find(std::int32_t stream_id);
  void on_begin_request(std::int32_t stream_id);
  void on_header(std::int32_t stream_id, std::string_view name, std::string_view value);
  // Holds the header lists of the streams that the last input left unanswered, from the
  // budget of callers without the token while the connection has never authorized; a stream
  // that finds no room is refused, and the connection accepted earliest among those that
  // have never authorized is closed.
  void hold_heads();
  // A header field of any block was decoded.
  void on_decoded(std::size_t bytes) noexcept;
  // Closes the connection with GOAWAY ENHANCE_YOUR_CALM, once.
  void calm_down(metrics::CloseReason reason) noexcept;
  void on_stream_frame(std::int32_t stream_id, bool request_head, bool end_stream);
  void on_request_head(GrpcStream& stream);
  void on_data(std::int32_t stream_id, std::string_view bytes);
  void on_end_stream_sent(std::int32_t stream_id) noexcept;
  void on_stream_closed(std::int32_t stream_id) noexcept;
  void on_ping_ack(const std::uint8_t* opaque) noexcept;

  // --- a call's message and its room in the budget ----------------------------------------
  void read_message(GrpcStream& stream, std::string_view bytes);
  // Room for the message whose prefix just arrived: false when it waits (with `rest` kept
  // back) or was refused.
  bool hold_message(GrpcStream& stream, std::string_view rest);
  void retry_hold(std::int32_t stream_id);

  // --- a call's operation and answer ------------------------------------------------------
  void start_call(GrpcStream& stream);
  // A call of the health service: answered without the token and without a log line.
  void start_health(GrpcStream& stream);
  // The drain ends every Watch: NOT_SERVING for the daemon's names, then UNAVAILABLE.
  void end_watches();
  void on_call_done(std::int32_t stream_id, const CallReply& reply);
  void answer(GrpcStream& stream, const CallReply& reply);
  void arm_deadline(GrpcStream& stream);
  // Waits on the stream's deadline, whatever its phase.
  void wait_for_deadline(GrpcStream& stream);
  // Arms the deadlines of the calls that the last input brought and left unanswered.
  void arm_waiting_deadlines();
  void on_deadline(std::int32_t stream_id);

  // --- the hold stall ---------------------------------------------------------------------
  // Time during which the connection was read: what a caller's progress is measured in.
  [[nodiscard]] Duration reading_time() const noexcept;
  // Arms the check for the stream whose hold stalls first, unless it is armed.
  void arm_hold_check();
  void check_holds();

  // --- the drain --------------------------------------------------------------------------
  void start_drain();
  void submit_final_goaway();
  void refuse_unstarted();

  const Executor executor_;
  const PaasResourceRunnerImpl service_;
  const std::shared_ptr<CallerBudget> budget_;
  const std::shared_ptr<net::ConnectionRegistry::Seat> seat_;
  const GrpcConnectionPolicy policy_;
  std::unique_ptr<net::Pump> pump_;
  nghttp2_session* session_ = nullptr;
  // Every stream open, in no order; the session holds each one's pointer as its user data.
  std::vector<std::unique_ptr<GrpcStream>> streams_;
  std::vector<std::int32_t> deadlines_to_arm_;
  std::vector<std::int32_t> heads_to_hold_;
  // Watch calls still open, and whether they watch one of the daemon's own names.
  struct Watch {
    std::int32_t stream_id;
    bool known;
  };
  std::vector<Watch> watches_;
  std::exception_ptr failure_;  // a callback's failure that ends the connection
  std::uint32_t refusals_ = 0;  // answers refusing authorization, while never authorized
  DecodedBytes decoded_;        // while never authorized
  bool calmed_ = false;         // closed for what its peer made it do

  Duration read_before_{};  // reading time up to the last pause
  std::optional<std::chrono::steady_clock::time_point> reading_since_;
  boost::asio::steady_timer hold_check_timer_;
  bool hold_check_armed_ = false;

  bool draining_ = false;
  bool final_goaway_ = false;
  boost::asio::steady_timer drain_ping_timer_;
  boost::asio::steady_timer drain_start_timer_;
};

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

}  // namespace nprh
