#pragma once
// One persistent HTTP/1.1 connection: read a request header, judge its token and route it
// (once each), run its handler (which reads the body only if it needs it, through a
// BodyReader), put aside what is left of the body, answer, and wait for the next request.
// A connection lives as long as its peer wants, unless the connection limit evicts it
// (evict(): closed whatever it is doing) or it stalls past a StallLimits bound, at any time
// and in the drain: a write of its (an answer, a go-ahead) that has not completed closes it;
// so does a body that holds budget and brings no byte while it is read, unanswered, so that a
// caller that stops sending cannot keep the room from everyone else (a body waiting for room
// is not being read, and does not count). Every request that presents the token marks the
// connection's seat as authorized; one that has never authorized is closed after its 16th
// answer refusing authorization.
//
// Draining: begin_drain() closes a connection that waits for its next request, with nothing
// of it received, at once. A request that is still arriving (its header or body part-way, or
// its body waiting for room in the caller budget) gets StallLimits::drain_arrival more to
// arrive, then the connection is closed unanswered: it has changed nothing yet. A request
// whose operation has started runs it to its end and gets its answer (with "connection:
// close"); what is left of its body is dropped only until the grace is over. Everything of a
// connection, begin_drain() and evict() included, runs on its socket's executor: one of the
// runtime's contexts, which one thread runs, so that none of it needs a strand.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http1/body_reader.hpp"
#include "http1/budget_wait.hpp"
#include "http1/response.hpp"
#include "http1/stall_timer.hpp"
#include "net/connection_registry.hpp"
#include "net/connection_stream.hpp"
#include "service/service.hpp"

namespace nprh::http1 {

class Connection final : public net::ManagedConnection,
                         public std::enable_shared_from_this<Connection>,
                         private BodyTransport {
 public:
  // Refusals of authorization a connection that has never authorized gets; the last one is
  // answered with "connection: close".
  static constexpr unsigned kAuthorizationRefusals = 16;

  // `socket` is the accepted socket, or a TLS stream over it.
  Connection(net::ConnectionStream socket, std::shared_ptr<net::ConnectionRegistry::Seat> seat,
             const StallLimits& limits);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] boost::asio::any_io_executor executor() const override { return executor_; }

  // Serves requests until the peer leaves, an error ends the connection, or the drain.
  boost::asio::awaitable<void> run(PaasResourceRunnerImpl service);

  // On executor() only.
  void begin_drain() override;
  void evict() override;

 private:
  // What the connection is reading for, which decides what the end of the drain's grace does
  // to it.
  enum class Arrival {
    nothing,
    request,       // a header or a body an operation needs, or room in the budget for it
    body_dropped,  // the rest of a body after its handler has answered
  };

  // Reads a request's header; what an incomplete one keeps is held in the caller budget, from
  // the budget of callers without the token while the connection has never authorized. One
  // that finds no room there closes the connection unanswered (operation_aborted), and the
  // connection accepted earliest among those that have never authorized is closed.
  boost::asio::awaitable<boost::system::error_code> read_header(RequestParser& parser);
  // Writes an answer within the write bound; the error of a failed or stalled write.
  boost::asio::awaitable<boost::system::error_code> write_answer(const Response& response,
                                                                 bool head);

  boost::asio::awaitable<boost::system::error_code> read_body(RequestParser& parser,
                                                              Reading reading,
                                                              bool holding) override;
  boost::asio::awaitable<bool> write_continue() override;
  boost::asio::awaitable<std::optional<CallerBudget::Hold>> wait_for_room(
      std::size_t bytes) override;

  void arrival_time_over();
  // The request gets no answer: it has changed nothing. Later reads and writes fail at once.
  void close_unanswered();

  const boost::asio::any_io_executor executor_;  // the socket's
  net::ConnectionStream socket_;
  const std::shared_ptr<net::ConnectionRegistry::Seat> seat_;
  std::shared_ptr<CallerBudget> budget_;
  // Here rather than in run(): the drain looks at whether a request has begun to arrive.
  boost::beast::flat_buffer buffer_;
  // The head of the answer being written (its body is the answer's own); its room, which no
  // caller's input sizes, is kept for the next.
  std::string answer_;
  BudgetWait budget_wait_;
  boost::asio::steady_timer drain_deadline_;
  const std::chrono::steady_clock::duration drain_arrival_;
  StallTimer write_stall_;
  StallTimer hold_stall_;
  Arrival arrival_ = Arrival::nothing;
  bool arrival_time_over_ = false;  // the drain's grace has ended
  bool waiting_for_request_ = false;
  bool draining_ = false;
  unsigned authorization_refusals_ = 0;
};

}  // namespace nprh::http1
