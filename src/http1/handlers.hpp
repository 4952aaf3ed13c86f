#pragma once
// The five REST handlers. Each takes its inputs in a fixed order (authorization header, then
// path parameters or body, then the token check, then the body's shape, then the operation)
// so that the earliest failing input decides the answer. They keep no state, take no lock and
// log nothing: a request produces only its operation's span and events.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http1/auth.hpp"
#include "http1/response.hpp"
#include "http1/router.hpp"
#include "service/service.hpp"

namespace nprh::http1 {

inline constexpr std::size_t kLaunchBodyLimit = 2097152;

struct BodyTooLarge {};
struct BodyBroken {
  std::string description;  // the transport's
};
// A caller whose token does not match found the budget for such callers spent: the body was
// not read, and the connection cannot carry another request.
struct BudgetSpent {};
using BodyRead = std::variant<std::string, BodyTooLarge, BodyBroken, BudgetSpent>;

// The request body, read from the connection only when a handler asks for it.
class RequestBody {
 public:
  // The whole body, or BodyTooLarge as soon as it exceeds `limit` bytes. Its bytes are held
  // in the caller budget until the request ends: a caller with the token waits for room, one
  // whose token does not match gets BudgetSpent when there is none.
  virtual boost::asio::awaitable<BodyRead> read_all(std::size_t limit, bool token_matches) = 0;

 protected:
  ~RequestBody() = default;
};

// What a request's answer came from: the operation's status, or nothing when the answer was
// made before any (a refused header, body or path).
struct CallOutcome {
  std::optional<StatusCode> status;
};

// Every route but the launch answers at once, without reading the body or waiting.
// `authorization`: judged from the request's header. `service`: the connection's.
[[nodiscard]] Response answer_at_once(const RouteMatch& match, const Authorization& authorization,
                                      const PaasResourceRunnerImpl& service, CallOutcome& outcome);

// The launch reads its body and waits for its runner to start. `service` outlives the call.
[[nodiscard]] boost::asio::awaitable<Response> launch_job(
    const boost::beast::http::request_header<>& header, const Authorization& authorization,
    RequestBody& body, const PaasResourceRunnerImpl& service, CallOutcome& outcome);

}  // namespace nprh::http1
