#pragma once
// One persistent HTTP/1.1 connection: read a request header, route it, run its handler
// (which reads the body only if it needs it), put aside what is left of the body, answer,
// and wait for the next request. No time-outs: a connection lives as long as its peer wants.
//
// Draining: begin_drain() closes a connection that waits for its next request at once; one
// that is busy finishes its answer (sent with "connection: close") and then closes. Everything
// of a connection, begin_drain() included, runs on its strand.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <memory>

#include "http1/budget_wait.hpp"
#include "service/service.hpp"

namespace nprh::http1 {

class Connection {
 public:
  using Executor = boost::asio::strand<boost::asio::any_io_executor>;

  Connection(boost::asio::ip::tcp::socket socket, Executor strand);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] const Executor& strand() const noexcept { return strand_; }

  // Serves requests until the peer leaves, an error ends the connection, or the drain.
  boost::asio::awaitable<void> run(PaasResourceRunnerImpl service);

  // On the strand only.
  void begin_drain();

 private:
  Executor strand_;
  boost::asio::ip::tcp::socket socket_;
  BudgetWait budget_wait_;
  bool waiting_for_request_ = false;
  bool draining_ = false;
};

}  // namespace nprh::http1
