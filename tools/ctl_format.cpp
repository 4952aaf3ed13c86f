/*
 * Turns the outcome of a call into the text to print: a result becomes one line of JSON through a
 * visitor that picks the formatter for its type, and an error becomes its code name and message.
 * The functions keep no state and do no output themselves.
 */
#include "ctl_format.hpp"

#include <fmt/format.h>

#include <array>

namespace nprh::ctl {

std::string_view status_code_name(int code) noexcept {
  // Indexed by the numeric code, so the order is fixed: 5 is NOT_FOUND, 16 is UNAUTHENTICATED.
  static constexpr std::array<std::string_view, 17> kNames{
      "OK",
      "CANCELLED",
      "UNKNOWN",
      "INVALID_ARGUMENT",
      "DEADLINE_EXCEEDED",
      "NOT_FOUND",
      "ALREADY_EXISTS",
      "PERMISSION_DENIED",
      "RESOURCE_EXHAUSTED",
      "FAILED_PRECONDITION",
      "ABORTED",
      "OUT_OF_RANGE",
      "UNIMPLEMENTED",
      "INTERNAL",
      "UNAVAILABLE",
      "DATA_LOSS",
      "UNAUTHENTICATED",
  };
  if (code < 0 || code >= static_cast<int>(kNames.size())) return "UNKNOWN";
  return kNames[static_cast<std::size_t>(code)];
}

std::string can_take_json(bool can_take) {
  return can_take ? "true" : "false";
}

std::string launch_json() {
  return "{}";
}

std::string status_json(bool running, std::int32_t exit_code) {
  // Doubled braces are literal ones to fmt; 0 and true give {"exit_code":0,"running":true}.
  return fmt::format(R"({{"exit_code":{},"running":{}}})", exit_code, running);
}

std::string forget_json(std::optional<bool> found) {
  if (!found) return "{}";
  return fmt::format(R"({{"found":{}}})", *found);
}

std::string answer_json(const Answer& answer) {
  struct Formatter {
    std::string operator()(const CanTakeAnswer& a) const { return can_take_json(a.can_take); }
    std::string operator()(const LaunchAnswer&) const { return launch_json(); }
    std::string operator()(const StatusAnswer& a) const {
      return status_json(a.running, a.exit_code);
    }
    std::string operator()(const ForgetAnswer& a) const { return forget_json(a.found); }
  };
  // An answer type added to the variant without an overload in Formatter does not compile.
  return std::visit(Formatter{}, answer);
}

std::string error_line(const Status& status) {
  const auto name = status_code_name(static_cast<int>(status.code));
  if (status.message.empty()) return std::string(name);
  return fmt::format("{}: {}", name, status.message);
}

}  // namespace nprh::ctl
