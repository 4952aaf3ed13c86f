#pragma once
// The failure value of every operation: a gRPC status code and a message text, and Result<T>,
// which holds either an operation's result or such a status (Result<void>: nothing or a
// status). An answer that carries more than a status names its own failure type as the second
// argument. Steps whose failure is the system's error return boost::system::result instead.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace nprh {

enum class StatusCode : std::uint8_t {
  ok = 0,
  cancelled = 1,
  unknown = 2,
  invalid_argument = 3,
  deadline_exceeded = 4,
  not_found = 5,
  already_exists = 6,
  permission_denied = 7,
  resource_exhausted = 8,
  failed_precondition = 9,
  aborted = 10,
  out_of_range = 11,
  unimplemented = 12,
  internal = 13,
  unavailable = 14,
  data_loss = 15,
  unauthenticated = 16,
};

// The message of every refused token, whichever front end refuses it.
inline constexpr const char* kWrongAuthorization = "Wrong authorization";

struct Status {
  StatusCode code = StatusCode::unknown;
  std::string message;

  friend bool operator==(const Status&, const Status&) = default;
};

// Either a value or a Status. Small on purpose: the operations return it and the front ends
// branch on it once.
template <class T, class Error = Status>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

// An operation with no value: success is `return {};`.
template <class Error>
class [[nodiscard]] Result<void, Error> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  const Error& error() const& { return *error_; }
  Error&& error() && { return *std::move(error_); }

 private:
  std::optional<Error> error_;
};

}  // namespace nprh
