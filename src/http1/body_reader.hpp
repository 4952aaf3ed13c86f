#pragma once
// A request's body as its handler reads it: on demand, its bytes held in the caller budget
// before they are kept, the go-ahead ("100 Continue") sent when the peer waits for one; and
// what the handler left of it read and dropped before the next request. The connection lends
// it three things through BodyTransport and nothing else: reads of the socket, the go-ahead's
// write, and waits for room in the budget. Each of them may find that the connection has
// given up on the request (the drain's grace is over, or a held body stalled): the connection
// is then closed unanswered and the call fails.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "http1/handlers.hpp"
#include "service/caller_budget.hpp"

namespace nprh::http1 {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

class BodyTransport {
 public:
  enum class Reading {
    needed,   // a body its operation needs
    dropped,  // the rest of a body after its handler has answered
  };

  // One read into the body buffer the caller has set in `parser`. `holding`: the body holds
  // budget, so that the read must bring bytes within the stall bound.
  virtual boost::asio::awaitable<boost::system::error_code> read_body(RequestParser& parser,
                                                                      Reading reading,
                                                                      bool holding) = 0;
  // The go-ahead; false when it could not be written.
  virtual boost::asio::awaitable<bool> write_continue() = 0;
  // Room for `bytes` of a caller with the token, once it is its turn; nullopt when the
  // connection gave up on the request first.
  virtual boost::asio::awaitable<std::optional<CallerBudget::Hold>> wait_for_room(
      std::size_t bytes) = 0;

 protected:
  ~BodyTransport() = default;
};

class BodyReader final : public RequestBody {
 public:
  BodyReader(BodyTransport& transport, RequestParser& parser, CallerBudget& budget)
      : transport_(transport), parser_(parser), budget_(budget) {}

  boost::asio::awaitable<BodyRead> read_all(std::size_t limit, bool token_matches) override;

  // Reads and drops what the handler left of the body, at most `limit` bytes of it. False if
  // the connection cannot carry another request afterwards.
  boost::asio::awaitable<bool> discard_rest(std::uint64_t limit);

  // A chunk line or trailer broke its bound while the body was dropped: the request gets the
  // HTTP layer's 400 rather than its handler's answer.
  [[nodiscard]] bool chunk_header_too_long() const noexcept { return chunk_header_too_long_; }

 private:
  // Adds `bytes` to what this request holds until it ends.
  boost::asio::awaitable<bool> hold(std::size_t bytes);
  BodyRead refusal();
  boost::asio::awaitable<bool> send_continue();

  BodyTransport& transport_;
  RequestParser& parser_;
  CallerBudget& budget_;
  bool token_matches_ = false;
  // A few at most: a body of unknown length doubles what it holds each time.
  std::vector<CallerBudget::Hold> holds_;
  std::size_t held_ = 0;
  bool failed_ = false;
  bool continue_sent_ = false;
  bool chunk_header_too_long_ = false;
};

// The header asks for the go-ahead before it sends its body.
[[nodiscard]] bool expects_continue(const boost::beast::http::request_header<>& header);

}  // namespace nprh::http1
